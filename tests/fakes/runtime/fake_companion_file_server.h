/*
 * Stands in for the companion file server in tests, answering each request with a response that
 * carries little beyond values copied from the request. Browse and manifest completions run before
 * the call returns, while command completions can be parked as closures for the test to run.
 * Requests are recorded before their completion runs, so a completion that inspects the lists
 * already finds its own request there.
 */
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/companion_file_server.h"

namespace tandrel::testing {

// Answers every request with an empty result for its request id, and
// records the requests with the device that sent each command. Main
// executor only. With `holdsReplies`, completions wait in `held` until the
// test runs them.
class FakeCompanionFileServer final : public runtime::CompanionFileServer {
 public:
  void handle(std::string deviceFingerprint, protocol::CompanionFileCommand command,
              Completion<protocol::CompanionFileResponse> completion) override {
    protocol::CompanionFileResponse response;
    // Copied before `command` is moved into the record, after which its id could no longer be
    // relied on.
    response.requestID = command.requestID;
    commands.push_back(std::move(command));
    // Pushed together with the command, so commandDevices[i] is the sender of commands[i].
    commandDevices.push_back(std::move(deviceFingerprint));
    if (holdsReplies) {
      // The closure owns the completion and the response, so it can run after handle() has
      // returned. Running it does not take it out of `held`.
      held.push_back([completion = std::move(completion), response = std::move(response)] { completion(response); });
      return;
    }
    completion(std::move(response));
  }
  void browse(protocol::CompanionFileBrowseRequest request,
              Completion<protocol::CompanionFileListing> completion) override {
    protocol::CompanionFileListing listing;
    listing.requestID = request.requestID;
    listing.relativePath = request.relativePath;
    browseRequests.push_back(std::move(request));
    completion(std::move(listing));
  }
  void makeManifest(protocol::CompanionFileManifestRequest request,
                    Completion<protocol::CompanionFileManifestResponse> completion) override {
    protocol::CompanionFileManifestResponse response;
    response.requestID = request.requestID;
    response.chunkByteCount = request.chunkByteCount;
    manifestRequests.push_back(std::move(request));
    completion(std::move(response));
  }
  void deviceLeft(std::string deviceFingerprint) override { departedDevices.push_back(std::move(deviceFingerprint)); }

  bool holdsReplies = false;
  std::vector<std::function<void()>> held;
  std::vector<protocol::CompanionFileCommand> commands;
  std::vector<std::string> commandDevices;
  std::vector<protocol::CompanionFileBrowseRequest> browseRequests;
  std::vector<protocol::CompanionFileManifestRequest> manifestRequests;
  std::vector<std::string> departedDevices;
};

}  // namespace tandrel::testing
