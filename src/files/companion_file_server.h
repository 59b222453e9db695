#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "files/companion_file_transfers.h"
#include "files/transfer_file_system.h"
#include "runtime/companion_file_server.h"

namespace tandrel::files {

// "Tandrel Transfers" in the user's data folder: $XDG_DATA_HOME, or
// ~/.local/share when that is unset or not absolute.
std::filesystem::path defaultTransfersFolder();

// The file transfer server: every request runs on `queue`, the server's own
// serial queue, one at a time for all devices and sessions, with plain
// blocking file access; each result is handed to `main`.
class CompanionFileServer final : public runtime::CompanionFileServer {
 public:
  struct Dependencies {
    base::Executor* queue = nullptr;  // must outlive the server and its posted work
    base::Executor* main = nullptr;   // likewise
    // None: defaultTransfersFolder().
    std::optional<std::filesystem::path> root;
    TransferFolderOpener openFolder;
    FileNameRules names;
  };

  explicit CompanionFileServer(Dependencies dependencies);

  void handle(std::string deviceFingerprint, protocol::CompanionFileCommand command,
              Completion<protocol::CompanionFileResponse> completion) override;
  void browse(protocol::CompanionFileBrowseRequest request,
              Completion<protocol::CompanionFileListing> completion) override;
  void makeManifest(protocol::CompanionFileManifestRequest request,
                    Completion<protocol::CompanionFileManifestResponse> completion) override;
  void deviceLeft(std::string deviceFingerprint) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  template <class Result, class Work>
  void run(Work work, Completion<Result> completion);

  base::Executor& queue_;
  base::Executor& main_;
  const std::filesystem::path root_;
  // Touched only on queue_; posted work keeps it alive.
  std::shared_ptr<CompanionFileTransfers> transfers_;
};

}  // namespace tandrel::files
