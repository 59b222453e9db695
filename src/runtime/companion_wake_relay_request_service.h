#pragma once

#include <memory>

#include "protocol/companion_secure_message.h"
#include "runtime/companion_session_host.h"
#include "runtime/companion_wake_relay_service.h"

namespace tandrel::runtime {

// "configureWakeRelayAllowlist" and "wakeRelay" of authenticated sessions:
// the session's allowlist, and each wake packet handed to the wake relay,
// its answer sent back while the session is still there.
class CompanionWakeRelayRequestService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;

  // Without a wake relay every relay is refused.
  CompanionWakeRelayRequestService(CompanionSessionHost& host, std::shared_ptr<CompanionWakeRelayService> wakeRelay);

  // A refused list leaves the session with none at all, not the old one.
  void configureWakeRelayAllowlist(const protocol::CompanionWakeRelayAllowlistCommand& command,
                                   const SessionPointer& session);
  // Closes a session that may not relay.
  void relayWake(const protocol::CompanionWakeRelayRequest& request, const SessionPointer& session);
  // Current, authenticated and negotiated both wake-relay capabilities.
  bool isWakeRelayAllowed(const Session& session) const;

 private:
  CompanionSessionHost& host_;
  std::shared_ptr<CompanionWakeRelayService> wakeRelay_;
};

}  // namespace tandrel::runtime
