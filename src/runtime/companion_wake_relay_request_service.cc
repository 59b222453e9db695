/*
 * Handles the two wake-relay messages of a session on the host's main executor. Configuring stores
 * an allowlist in the session, and a later relay request takes a copy of it, with the session's
 * lease, to the relay service. That service answers on its own queue, and the answer returns
 * through the main executor to the session. A relay before any accepted configuration finds an
 * empty list and is refused.
 */
#include "runtime/companion_wake_relay_request_service.h"

#include <optional>
#include <string>
#include <utility>

#include "base/queue_check.h"
#include "protocol/companion_capability.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

}  // namespace

CompanionWakeRelayRequestService::CompanionWakeRelayRequestService(
    CompanionSessionHost& host, std::shared_ptr<CompanionWakeRelayService> wakeRelay)
    : host_(host), wakeRelay_(std::move(wakeRelay)) {}

void CompanionWakeRelayRequestService::configureWakeRelayAllowlist(
    const protocol::CompanionWakeRelayAllowlistCommand& command, const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  auto allowlist = CompanionWakeRelayAllowlist::make(command);
  std::optional<std::string> errorMessage;
  if (allowlist) {
    session->wakeRelayAllowlist = std::move(*allowlist);
  } else {
    // Cleared before the acknowledgement goes out, so a device told of a refusal has no older
    // targets left to wake.
    session->wakeRelayAllowlist = {};
    errorMessage = allowlist.error().errorDescription();
  }
  host_.send(CompanionSecureMessage::make<Kind::acknowledgement>({command.requestID, std::move(errorMessage)}),
             session);
}

void CompanionWakeRelayRequestService::relayWake(const protocol::CompanionWakeRelayRequest& request,
                                                 const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Tested before the relay service is looked for, so a session without the right to relay is
  // closed even when there is no service.
  if (!isWakeRelayAllowed(*session)) {
    host_.closeSession(session);
    return;
  }
  auto service = wakeRelay_;
  if (!service) {
    protocol::CompanionWakeRelayResponse response;
    // Both ids are copied from the request so that the device can match the refusal to it.
    response.requestID = request.requestID;
    response.targetMachineID = request.targetMachineID;
    response.errorMessage =
        CompanionWakeRelayError::of(CompanionWakeRelayError::Kind::targetNotAuthorized).errorDescription();
    host_.send(CompanionSecureMessage::make<Kind::wakeRelayResponse>(std::move(response)), session);
    return;
  }
  // The relay may outlast the host or the session, so its completion holds them weakly and locks
  // them only when the answer is delivered.
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = host_.mainExecutor();
  service->relay({request, session->wakeRelayAllowlist, session->wakeRelaySessionLease},
                 [weakHost, weakSession, &main](protocol::CompanionWakeRelayResponse response) {
                   // The main executor outlives the runtime.
                   if (weakHost.expired()) return;
                   // Session state is read on the main executor only, hence the hop from the
                   // relay's queue.
                   main.post([weakHost, weakSession, response = std::move(response)]() mutable {
                     auto host = weakHost.lock();
                     auto current = weakSession.lock();
                     // Checked again because the state tested before the relay may have changed
                     // since. The locked pointers keep host and session alive through the send.
                     if (!host || !current || !host->isCurrent(*current) || !current->isAuthenticated) return;
                     host->send(CompanionSecureMessage::make<Kind::wakeRelayResponse>(std::move(response)), current);
                   });
                 });
}

bool CompanionWakeRelayRequestService::isWakeRelayAllowed(const Session& session) const {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  using protocol::CompanionCapability;
  // Both capabilities are needed: a session that negotiated wakeRelay without wakeRelayAllowlist
  // is not allowed.
  return host_.isCurrent(session) && session.isAuthenticated &&
         session.negotiatedCapabilities.count(CompanionCapability::wakeRelay) != 0 &&
         session.negotiatedCapabilities.count(CompanionCapability::wakeRelayAllowlist) != 0;
}

}  // namespace tandrel::runtime
