/*
 * Carries file requests from the caller to the worker queue and their results back to the main
 * one. `handle`, `browse` and `makeManifest` differ only in the call they pass to `run`;
 * `deviceLeft` has no result and posts directly. As all of them post to the same serial queue, a
 * departure takes effect after the requests queued before it.
 */
#include "files/companion_file_server.h"

#include <cstdlib>
#include <utility>

#include "base/large_buffer_pool.h"

namespace tandrel::files {

// An empty or relative XDG_DATA_HOME falls through to HOME, and an unset or empty HOME to /tmp.
// With XDG_DATA_HOME=data and HOME=/home/u the result is /home/u/.local/share/Tandrel Transfers.
std::filesystem::path defaultTransfersFolder() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    data = "/tmp";
  }
  return data / "Tandrel Transfers";
}

CompanionFileServer::CompanionFileServer(Dependencies dependencies)
    : queue_(*dependencies.queue),
      main_(*dependencies.main),
      root_(dependencies.root.value_or(defaultTransfersFolder())),
      transfers_(std::make_shared<CompanionFileTransfers>(root_, std::move(dependencies.openFolder),
                                                          std::move(dependencies.names))) {}

// The posted work holds the shared transfers and a reference to the main executor, never `this`,
// so the server may be destroyed while work is pending and the completion still runs.
template <class Result, class Work>
void CompanionFileServer::run(Work work, Completion<Result> completion) {
  base::Executor& main = main_;
  queue_.post([transfers = transfers_, work = std::move(work), completion = std::move(completion), &main]() mutable {
    Result result = work(*transfers);
    main.post([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  });
}

void CompanionFileServer::handle(std::string deviceFingerprint, protocol::CompanionFileCommand command,
                                 Completion<protocol::CompanionFileResponse> completion) {
  run<protocol::CompanionFileResponse>(
      [device = std::move(deviceFingerprint), command = std::move(command)](CompanionFileTransfers& transfers) mutable {
        // The payload is passed on as a view, so its buffer can be given back only after this call
        // returns.
        auto response = transfers.handle(device, command);
        // A chunk's record is megabytes: the next one is decoded into it.
        base::LargeBufferPool::shared().giveBack(std::move(command.payload));
        return response;
      },
      std::move(completion));
}

void CompanionFileServer::browse(protocol::CompanionFileBrowseRequest request,
                                 Completion<protocol::CompanionFileListing> completion) {
  run<protocol::CompanionFileListing>(
      [request = std::move(request)](CompanionFileTransfers& transfers) { return transfers.browse(request); },
      std::move(completion));
}

void CompanionFileServer::makeManifest(protocol::CompanionFileManifestRequest request,
                                       Completion<protocol::CompanionFileManifestResponse> completion) {
  run<protocol::CompanionFileManifestResponse>(
      [request = std::move(request)](CompanionFileTransfers& transfers) { return transfers.makeManifest(request); },
      std::move(completion));
}

void CompanionFileServer::deviceLeft(std::string deviceFingerprint) {
  queue_.post([transfers = transfers_, device = std::move(deviceFingerprint)] { transfers->deviceLeft(device); });
}

}  // namespace tandrel::files
