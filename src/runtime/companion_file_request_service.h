#pragma once

#include <memory>

#include "protocol/companion_secure_message.h"
#include "runtime/companion_file_server.h"
#include "runtime/companion_session_host.h"

namespace tandrel::runtime {

// The file messages of authenticated sessions: each request goes to the
// file server at once and its answer goes back to the session if it is
// still there; the file server learns when a device's last session ends.
// How many requests a session may have outstanding is the routing's hold.
class CompanionFileRequestService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;

  // Without a file server file messages go unanswered.
  CompanionFileRequestService(CompanionSessionHost& host, std::shared_ptr<CompanionFileServer> fileServer);

  void handleFileRequest(protocol::CompanionSecureMessage message, const SessionPointer& session);
  // After `session` left the host's sessions.
  void sessionDidClose(const Session& session);

 private:
  void finishFileRequest(protocol::CompanionSecureMessage answer, const SessionPointer& session);

  CompanionSessionHost& host_;
  std::shared_ptr<CompanionFileServer> fileServer_;
};

}  // namespace tandrel::runtime
