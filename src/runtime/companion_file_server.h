#pragma once

#include <functional>
#include <string>

#include "protocol/companion_file_browsing_messages.h"
#include "protocol/companion_file_command.h"

namespace tandrel::runtime {

// What the runtime uses of the file transfer server. Each request runs on
// the server's own queue, one at a time for all devices, and never fails: a
// failure comes back inside the result's error message. Each completion
// runs exactly once, on the main executor; the call itself returns at once.
class CompanionFileServer {
 public:
  template <class Result>
  using Completion = std::function<void(Result result)>;

  virtual ~CompanionFileServer() = default;

  // `deviceFingerprint` is the authenticated device's: a transfer belongs to
  // the device that prepared it.
  virtual void handle(std::string deviceFingerprint, protocol::CompanionFileCommand command,
                      Completion<protocol::CompanionFileResponse> completion) = 0;
  virtual void browse(protocol::CompanionFileBrowseRequest request,
                      Completion<protocol::CompanionFileListing> completion) = 0;
  virtual void makeManifest(protocol::CompanionFileManifestRequest request,
                            Completion<protocol::CompanionFileManifestResponse> completion) = 0;
  // The device has no session left: its abandoned transfers may give way to
  // other devices'.
  virtual void deviceLeft(std::string deviceFingerprint) { (void)deviceFingerprint; }
};

}  // namespace tandrel::runtime
