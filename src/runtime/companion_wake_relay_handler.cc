// "configureWakeRelayAllowlist" and "wakeRelay": the session's allowlist
// and the relay of one wake packet on the wake relay's queue.

#include <optional>
#include <string>
#include <utility>

#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

}  // namespace

// A refused list leaves the session with none at all, not the old one.
void CompanionServerRuntime::configureWakeRelayAllowlist(const protocol::CompanionWakeRelayAllowlistCommand& command,
                                                         const SessionPointer& session) {
  // make checks the whole command before the session is touched, so the session gets either the
  // complete new list or an empty one.
  auto allowlist = CompanionWakeRelayAllowlist::make(command);
  std::optional<std::string> errorMessage;
  if (allowlist) {
    // Replaces the former list; targets missing from this command are no longer authorized.
    session->wakeRelayAllowlist = std::move(*allowlist);
  } else {
    session->wakeRelayAllowlist = {};
    errorMessage = allowlist.error().errorDescription();
  }
  // Sent for both outcomes: an absent message means the list was accepted, a present one says why
  // it was refused.
  send(CompanionSecureMessage::make<Kind::acknowledgement>({command.requestID, std::move(errorMessage)}), session);
}

void CompanionServerRuntime::relayWake(const protocol::CompanionWakeRelayRequest& request,
                                       const SessionPointer& session) {
  // A session that may not relay is closed without a response, whereas a missing relay service
  // below is answered and leaves the session open.
  if (!isWakeRelayAllowed(*session)) {
    closeSession(session);
    return;
  }
  auto service = dependencies_.wakeRelayService;
  if (!service) {
    protocol::CompanionWakeRelayResponse response;
    response.requestID = request.requestID;
    response.targetMachineID = request.targetMachineID;
    response.errorMessage =
        CompanionWakeRelayError::of(CompanionWakeRelayError::Kind::targetNotAuthorized).errorDescription();
    send(CompanionSecureMessage::make<Kind::wakeRelayResponse>(std::move(response)), session);
    return;
  }
  // Weak pointers, so a relay waiting in the queue keeps neither the runtime nor the session
  // alive.
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = main_;
  // The allowlist is copied into the admission, so a later configuration does not alter a relay
  // already queued. The lease is shared instead, so ending it still stops that relay.
  service->relay({request, session->wakeRelayAllowlist, session->wakeRelaySessionLease},
                 [weakRuntime, weakSession, &main](protocol::CompanionWakeRelayResponse response) {
                   // The main executor outlives the runtime.
                   if (weakRuntime.expired()) return;
                   // The completion runs on the relay's queue, so the response goes back to the
                   // main executor before the session is looked at.
                   main.post([weakRuntime, weakSession, response = std::move(response)]() mutable {
                     auto self = weakRuntime.lock();
                     auto current = weakSession.lock();
                     // The session may have been replaced or lost its authentication while the
                     // packet was being sent; its response is then dropped.
                     if (!self || !current || !self->isCurrent(*current) || !current->isAuthenticated) return;
                     self->send(CompanionSecureMessage::make<Kind::wakeRelayResponse>(std::move(response)), current);
                   });
                 });
}

}  // namespace tandrel::runtime
