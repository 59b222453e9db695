#pragma once

// Browsing the shared folder and asking for a download manifest. Paths are
// relative to the shared folder; the file server checks them, not the reader.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/json.h"
#include "base/uuid.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

enum class CompanionRemoteFileKind { file, directory };

inline constexpr std::array<base::EnumName<CompanionRemoteFileKind>, 2> kCompanionRemoteFileKindNames = {{
    {CompanionRemoteFileKind::file, "file"},
    {CompanionRemoteFileKind::directory, "directory"},
}};

// Absent or empty relativePath lists the shared folder itself.
struct CompanionFileBrowseRequest {
  CompanionRequestID requestID;
  std::optional<std::string> relativePath;

  bool operator==(const CompanionFileBrowseRequest&) const = default;
};

struct CompanionRemoteFileEntry {
  base::Uuid id;  // stable: derived from relativePath
  std::string relativePath;
  std::string name;
  CompanionRemoteFileKind kind = CompanionRemoteFileKind::file;
  std::int64_t byteCount = 0;           // 0 for a folder or an unreadable size
  std::optional<base::Date> modifiedAt;  // seconds since 2001 on the wire

  bool operator==(const CompanionRemoteFileEntry&) const = default;
};

// A failed listing has errorMessage and no entries.
struct CompanionFileListing {
  CompanionRequestID requestID;
  std::optional<std::string> relativePath;  // the request's, echoed unchanged
  std::vector<CompanionRemoteFileEntry> entries;  // written even when empty
  std::optional<std::string> errorMessage;

  bool operator==(const CompanionFileListing&) const = default;
};

struct CompanionFileManifestRequest {
  CompanionRequestID requestID;
  std::vector<std::string> relativePaths;  // folders include everything below
  std::int64_t chunkByteCount = 0;

  bool operator==(const CompanionFileManifestRequest&) const = default;
};

struct CompanionRemoteManifestItem {
  base::Uuid id;  // the same as CompanionRemoteFileEntry::id for the path
  std::string relativePath;
  CompanionRemoteFileKind kind = CompanionRemoteFileKind::file;
  std::int64_t byteCount = 0;
  std::optional<std::string> sha256;  // lower-case hex; absent for a folder

  bool operator==(const CompanionRemoteManifestItem&) const = default;
};

// A failed manifest has errorMessage, no transferID and no items.
struct CompanionFileManifestResponse {
  CompanionRequestID requestID;
  std::optional<base::Uuid> transferID;
  std::vector<CompanionRemoteManifestItem> items;  // written even when empty
  std::int64_t chunkByteCount = 0;                 // the request's, echoed
  std::optional<std::string> errorMessage;

  bool operator==(const CompanionFileManifestResponse&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionRemoteFileKind>
    : EnumJsonCodec<tandrel::protocol::CompanionRemoteFileKind,
                    tandrel::protocol::kCompanionRemoteFileKindNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileBrowseRequest> {
  static protocol::CompanionFileBrowseRequest read(const Json& value);
  static Json write(const protocol::CompanionFileBrowseRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionRemoteFileEntry> {
  static protocol::CompanionRemoteFileEntry read(const Json& value);
  static Json write(const protocol::CompanionRemoteFileEntry& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileListing> {
  static protocol::CompanionFileListing read(const Json& value);
  static Json write(const protocol::CompanionFileListing& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileManifestRequest> {
  static protocol::CompanionFileManifestRequest read(const Json& value);
  static Json write(const protocol::CompanionFileManifestRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionRemoteManifestItem> {
  static protocol::CompanionRemoteManifestItem read(const Json& value);
  static Json write(const protocol::CompanionRemoteManifestItem& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileManifestResponse> {
  static protocol::CompanionFileManifestResponse read(const Json& value);
  static Json write(const protocol::CompanionFileManifestResponse& value);
};
