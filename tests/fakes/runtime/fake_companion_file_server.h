#pragma once

#include <utility>
#include <vector>

#include "runtime/companion_file_server.h"

namespace tandrel::testing {

// Answers every request at once with an empty result for its request id,
// and records the requests. Main executor only.
class FakeCompanionFileServer final : public runtime::CompanionFileServer {
 public:
  void handle(protocol::CompanionFileCommand command,
              Completion<protocol::CompanionFileResponse> completion) override {
    protocol::CompanionFileResponse response;
    response.requestID = command.requestID;
    commands.push_back(std::move(command));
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

  std::vector<protocol::CompanionFileCommand> commands;
  std::vector<protocol::CompanionFileBrowseRequest> browseRequests;
  std::vector<protocol::CompanionFileManifestRequest> manifestRequests;
};

}  // namespace tandrel::testing
