#pragma once

#include <memory>

#include "base/executor.h"
#include "base/executor_relay.h"
#include "protocol/companion_request_id.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_session_host.h"
#include "runtime/companion_system_command_performing.h"

namespace tandrel::runtime {

// "systemCommand": lock, log out and sleep run on the system-command queue,
// so the main executor keeps serving every session while the system
// answers; the routing holds the session's own next message until the
// answer, so at most one command per session is queued, and one whose
// session closed before its turn is dropped unperformed. Disconnect
// acknowledges and closes.
class CompanionSystemCommandService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;

  // Without a performer or a queue every command but disconnect is
  // unavailable.
  CompanionSystemCommandService(CompanionSessionHost& host, std::shared_ptr<CompanionSystemCommandPerforming> performer,
                                std::shared_ptr<base::Executor> queue);
  CompanionSystemCommandService(const CompanionSystemCommandService&) = delete;
  CompanionSystemCommandService& operator=(const CompanionSystemCommandService&) = delete;
  ~CompanionSystemCommandService();

  void performSystemCommand(const protocol::CompanionSystemCommand& command, const SessionPointer& session);

 private:
  void acknowledgeAndClose(const protocol::CompanionRequestID& requestID, const SessionPointer& session);

  CompanionSessionHost& host_;
  std::shared_ptr<CompanionSystemCommandPerforming> performer_;
  std::shared_ptr<base::Executor> queue_;
  std::shared_ptr<base::ExecutorRelay> toMain_;  // answers back to the main executor
};

}  // namespace tandrel::runtime
