#pragma once

// The JSON records inside a file command's payload and its response's
// payload. Requests are decoded strictly (every required key, exact integer
// ranges, strict Base64, UUIDs in either case); replies are written with
// sorted keys, no whitespace and "/" left plain. A manifest is also written
// once more in its canonical form, whose digest both sides compare.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tandrel::files {

struct WireItem {
  base::Uuid id;
  std::string relativePath;
  std::string kind;  // "file" or "directory"; anything else is refused later
  std::int64_t byteCount = 0;
  std::optional<std::string> sha256;
  bool operator==(const WireItem&) const = default;
};

struct WireManifest {
  base::Uuid transferID;
  std::string direction;  // "upload" or "download"; anything else is refused later
  std::vector<WireItem> items;
  std::int64_t chunkByteCount = 0;
  bool operator==(const WireManifest&) const = default;
};

// Item id to offset; on the wire an array of alternating ids and integers.
using WireOffsets = std::map<base::Uuid, std::int64_t>;

struct WirePrepareRequest {
  WireManifest manifest;
  WireOffsets requestedOffsets;
};

struct WireRemotePlan {
  WireOffsets acceptedOffsets;
};

struct WireChunk {
  base::Uuid transferID;
  base::Uuid itemID;
  std::string relativePath;
  std::int64_t offset = 0;
  base::Bytes data;
  std::string sha256;
};

struct WireChunkReceipt {
  base::Uuid transferID;
  base::Uuid itemID;
  std::int64_t acceptedNextOffset = 0;
  std::string sha256;
};

struct WireChunkRequest {
  base::Uuid transferID;
  base::Uuid itemID;
  std::string relativePath;
  std::int64_t offset = 0;
  std::int64_t maximumByteCount = 0;
};

struct WireCompletionRequest {
  base::Uuid transferID;
  std::string manifestSHA256;
};

struct WireSuspension {
  base::Uuid transferID;
  bool suspended = false;
};

struct WireCancellation {
  base::Uuid transferID;
};

// Decoders: the JSON bytes of a request, or the decoder's complaint.
template <class Record>
base::Expected<Record, std::string> decodeWireRequest(base::ByteView json);

// Encoders of the replies (and of a chunk, which a device also sends).
base::Bytes encodeRemotePlan(const WireRemotePlan& plan);
base::Bytes encodeWireReply(const WireChunkReceipt& receipt);
base::Bytes encodeWireReply(const WireChunk& chunk);
base::Bytes encodeEmptyResponse(bool accepted);
base::Bytes encodeWireRequest(const WirePrepareRequest& request);

// A JSON string literal of UTF-8 text: quotation mark and backslash
// escaped, control characters as \b \f \n \r \t or \u00xx (lower-case
// hex), "/" as "\/" when `escapeSlash`, everything else as it is.
void appendJsonString(std::string& out, std::string_view text, bool escapeSlash);

// The canonical form of a manifest: sorted keys, no whitespace, upper-case
// UUIDs, plain integers, "/" escaped, texts as received.
std::string canonicalManifestJson(const WireManifest& manifest);
// SHA-256 of the canonical form, lower-case hex.
std::string manifestSHA256(const WireManifest& manifest);

}  // namespace tandrel::files

template <>
struct tandrel::base::JsonCodec<tandrel::files::WireItem> {
  static files::WireItem read(const Json& value);
  static Json write(const files::WireItem& value);
};
template <>
struct tandrel::base::JsonCodec<tandrel::files::WireManifest> {
  static files::WireManifest read(const Json& value);
  static Json write(const files::WireManifest& value);
};
