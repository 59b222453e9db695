/*
 * Carries a session's system command from the main executor to a separate queue and brings the
 * answer back. performSystemCommand marks the session as busy and posts the blocking call; the
 * answer returns through the relay, clears the mark, acknowledges and lets the session's held
 * messages go on. Host and session are held weakly on the way, so a slow command keeps neither
 * alive. Disconnect skips the queue and takes the path through acknowledgeAndClose.
 */
#include "runtime/companion_system_command_service.h"

#include <optional>
#include <string>
#include <utility>

#include "base/queue_check.h"
#include "runtime/companion_system_command_error.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using protocol::CompanionSystemAction;
using Kind = protocol::CompanionSecureMessageKind;

// Without an error message the acknowledgement reports success.
CompanionSecureMessage acknowledgement(const protocol::CompanionRequestID& requestID,
                                       std::optional<std::string> errorMessage = std::nullopt) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({requestID, std::move(errorMessage)});
}

}  // namespace

// The relay is shared with the queued tasks and can outlive this service, so a late task still has
// something valid to post to.
CompanionSystemCommandService::CompanionSystemCommandService(
    CompanionSessionHost& host, std::shared_ptr<CompanionSystemCommandPerforming> performer,
    std::shared_ptr<base::Executor> queue)
    : host_(host),
      performer_(std::move(performer)),
      queue_(std::move(queue)),
      toMain_(std::make_shared<base::ExecutorRelay>(host.mainExecutor())) {}

// A command still under way when the runtime goes hands its answer to
// nothing.
CompanionSystemCommandService::~CompanionSystemCommandService() { toMain_->close(); }

void CompanionSystemCommandService::performSystemCommand(const protocol::CompanionSystemCommand& command,
                                                         const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  const CompanionSystemAction action = command.action;
  if (action == CompanionSystemAction::disconnect) {
    acknowledgeAndClose(command.requestID, session);
    return;
  }
  auto performer = performer_;
  auto queue = queue_;
  if (!performer || !queue) {
    host_.send(acknowledgement(command.requestID, CompanionSystemCommandError::unavailable(
                                                      action, "no system command service is running")
                                                      .errorDescription()),
               session);
    return;
  }
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  // Set before the post, so the answer that clears it can only come afterwards.
  session->isSystemCommandRunning = true;
  // The task captures copies and not this: the performer stays alive until its call returns, even
  // if the service is destroyed meanwhile.
  queue->post([performer, action, requestID = command.requestID, weakHost, weakSession, isOpen = session->isOpen,
               toMain = toMain_] {
    // The shared flag can be read on this queue without touching the session, whose other state is
    // used on the main executor.
    if (!isOpen->load()) return;
    std::optional<CompanionSystemCommandError> error = performer->perform(action);
    toMain->post([error = std::move(error), requestID, weakHost, weakSession] {
      auto host = weakHost.lock();
      auto current = weakSession.lock();
      // A session that went away meanwhile gets nothing.
      if (!host || !current || !host->isCurrent(*current)) return;
      current->isSystemCommandRunning = false;
      // A session that is no longer authenticated gets no answer, but its mark is still cleared
      // and its held messages resumed.
      if (current->isAuthenticated) {
        host->send(acknowledgement(requestID, error ? std::optional(error->errorDescription()) : std::nullopt),
                   current);
      }
      // Comes after the mark is cleared and the answer is sent, so the answer goes out ahead of
      // replies to held messages.
      host->resumeHeldInbound(current);
    });
  });
}

// The close waits until the acknowledgement has left the outbound channel
// (or the channel dropped it), so the device learns why the connection ends.
void CompanionSystemCommandService::acknowledgeAndClose(const protocol::CompanionRequestID& requestID,
                                                        const SessionPointer& session) {
  // Without a session key nothing is acknowledged and the session closes directly.
  if (!session->sessionKey) {
    host_.closeSession(session);
    return;
  }
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = host_.mainExecutor();
  // The callback only posts; the session is closed on the main executor, after host and session
  // have been locked again.
  session->outbound->enqueueControl(acknowledgement(requestID), [weakHost, weakSession, &main] {
    if (weakSession.expired()) return;
    main.post([weakHost, weakSession] {
      auto host = weakHost.lock();
      auto current = weakSession.lock();
      if (host && current) host->closeSession(current);
    });
  });
}

}  // namespace tandrel::runtime
