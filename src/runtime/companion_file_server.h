#pragma once

#include <functional>

#include "protocol/companion_file_browsing_messages.h"
#include "protocol/companion_file_command.h"

namespace tandrel::runtime {

// What the runtime uses of the file transfer server. Each request runs on
// the server's own queue and never fails: a failure comes back inside the
// result's error message. Each completion runs exactly once, on any thread.
class CompanionFileServer {
 public:
  template <class Result>
  using Completion = std::function<void(Result result)>;

  virtual ~CompanionFileServer() = default;

  virtual void handle(protocol::CompanionFileCommand command,
                      Completion<protocol::CompanionFileResponse> completion) = 0;
  virtual void browse(protocol::CompanionFileBrowseRequest request,
                      Completion<protocol::CompanionFileListing> completion) = 0;
  virtual void makeManifest(protocol::CompanionFileManifestRequest request,
                            Completion<protocol::CompanionFileManifestResponse> completion) = 0;
};

}  // namespace tandrel::runtime
