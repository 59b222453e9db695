#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/uuid.h"
#include "files/companion_file_server_error.h"
#include "files/streamed_file_digests.h"
#include "files/transfer_file_system.h"
#include "files/transfer_registry.h"
#include "files/transfer_wire_records.h"
#include "files/upload_staging.h"
#include "protocol/companion_file_browsing_messages.h"
#include "protocol/companion_file_command.h"

namespace tandrel::files {

// How the file server compares and orders names; the platform supplies both.
struct FileNameRules {
  // The canonical composition of a text: canonically equivalent texts give
  // equal results.
  std::function<std::string(std::string_view)> canonical;
  // The order of a file browser: letter case ignored, digits by value.
  std::function<bool(std::string_view, std::string_view)> less;
};

// Limits that devices rely on.
inline constexpr std::size_t kMaximumListingEntries = 10'000;
inline constexpr std::int64_t kMaximumChunkByteCount = 4'194'304;
inline constexpr std::size_t kMaximumCollectedItems = 20'000;
inline constexpr int kMaximumManifestDepth = 64;
inline constexpr std::int64_t kMaximumManifestFileBytes = 107'374'182'400;  // 100 GiB
inline constexpr std::size_t kMaximumRegisteredItems = 20'000;
inline constexpr std::int64_t kMaximumTransferFileBytes = 21'474'836'480;  // 20 GiB
inline constexpr std::size_t kDigestBlockByteCount = 1'048'576;

// The transfers folder and the registered transfers: browsing and download
// manifests of "Shared", resumable uploads staged in
// "Incoming/<id>.partial" and moved to "Incoming/<id>" when complete,
// downloads out of "Shared". Blocking and single-threaded: the file server
// runs it on its own queue, one operation at a time.
//
// Each transfer belongs to the device (by fingerprint) that prepared it:
// another device cannot see, suspend, cancel, replace or complete it. The
// owner of a staged upload is recorded beside it, so this holds after a
// restart too. Registrations and suspensions live in memory only; staged
// and completed folders stay on disk, so a restart resumes an upload from
// the staged lengths once its device prepares it again.
//
// The transfers folder is opened by its path for every operation, so a
// folder moved or deleted meanwhile is not written to; browsing, manifests
// and prepare create it again, chunks and completion do not.
class CompanionFileTransfers {
 public:
  template <class T>
  using Result = base::Expected<T, TransferFailure>;

  // `root` is the transfers folder; nothing is touched until the first
  // operation.
  CompanionFileTransfers(std::filesystem::path root, TransferFolderOpener openFolder, FileNameRules names);

  protocol::CompanionFileResponse handle(const std::string& device, const protocol::CompanionFileCommand& command);
  protocol::CompanionFileListing browse(const protocol::CompanionFileBrowseRequest& request);
  protocol::CompanionFileManifestResponse makeManifest(const protocol::CompanionFileManifestRequest& request);

  // The six steps, JSON request in, JSON reply out.
  Result<base::Bytes> prepare(const std::string& device, base::ByteView payload);
  Result<base::Bytes> suspend(const std::string& device, base::ByteView payload);
  Result<base::Bytes> cancel(const std::string& device, base::ByteView payload);
  Result<base::Bytes> sendChunk(const std::string& device, base::ByteView payload);
  Result<base::Bytes> receiveChunk(const std::string& device, base::ByteView payload);
  Result<base::Bytes> complete(const std::string& device, base::ByteView payload);

  // The path, below the transfers folder, that a device's relative path
  // names below `base` (a folder below the transfers folder); refused when
  // it is not a plain relative path or passes a symbolic link.
  Result<std::string> resolve(const std::string& base, std::string_view relativePath);

  // The device's sessions have all ended: its registrations may make room
  // for other devices' transfers.
  void deviceLeft(const std::string& device) { registry_.deviceLeft(device); }

  std::size_t registeredTransferCount() const { return registry_.size(); }
  std::size_t suspensionCount() const { return registry_.suspensionCount(); }

 private:
  using Registration = TransferRegistry::Registration;
  struct CollectedItem {
    protocol::CompanionRemoteManifestItem item;
    std::string path;  // below the transfers folder
  };

  Result<void> ensureRoots();
  Result<void> openRoot();
  Result<void> validateManifest(const WireManifest& manifest);
  Result<std::string> fileSHA256(const std::string& path, std::int64_t expectedByteCount);
  Result<void> collectItems(const std::string& relativePath, int depth, std::int64_t& total,
                            std::map<std::string, CollectedItem>& items);
  Result<void> claimStaging(const std::string& device, const base::Uuid& transferID);
  Result<void> prepareUpload(const WirePrepareRequest& request, WireOffsets& accepted);
  Result<void> checkUploadedFiles(const WireManifest& manifest, const std::string& staging);
  const Registration* registrationOf(const std::string& device, const base::Uuid& transferID) const;
  void tearDown(const std::string& device, const base::Uuid& transferID);
  // Drops the device's registration and suspension of the transfer, and
  // what was hashed of its files as they arrived.
  void forgetTransfer(const std::string& device, const base::Uuid& transferID);
  void removeStaging(const std::string& device, const base::Uuid& transferID);
  bool textEqual(std::string_view a, std::string_view b) const;

  const std::filesystem::path root_;
  const TransferFolderOpener openFolder_;
  const FileNameRules names_;
  std::unique_ptr<TransferFolder> folder_;  // opened again by every operation
  TransferRegistry registry_;
  StreamedFileDigests streamedDigests_;
};

}  // namespace tandrel::files
