// "systemCommand": lock, log out and sleep run on the system-command queue,
// so the main executor keeps serving every session while the system
// answers; the session's own next message waits for the answer, so at most
// one command per session is queued, and one whose session closed before
// its turn is dropped unperformed. Disconnect acknowledges and closes.

#include <optional>
#include <string>
#include <utility>

#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using protocol::CompanionSystemAction;
using Kind = protocol::CompanionSecureMessageKind;

CompanionSecureMessage acknowledgement(const protocol::CompanionRequestID& requestID,
                                       std::optional<std::string> errorMessage = std::nullopt) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({requestID, std::move(errorMessage)});
}

}  // namespace

void CompanionServerRuntime::performSystemCommand(const protocol::CompanionSystemCommand& command,
                                                  const SessionPointer& session) {
  const CompanionSystemAction action = command.action;
  if (action == CompanionSystemAction::disconnect) {
    acknowledgeAndClose(command.requestID, session);
    return;
  }
  auto performer = dependencies_.systemCommandPerformer;
  auto queue = dependencies_.systemCommandQueue;
  if (!performer || !queue) {
    send(acknowledgement(command.requestID, CompanionSystemCommandError::unavailable(
                                                action, "no system command service is running")
                                                .errorDescription()),
         session);
    return;
  }
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = main_;
  session->isSystemCommandRunning = true;
  queue->post([performer, action, requestID = command.requestID, weakRuntime, weakSession, isOpen = session->isOpen,
               &main] {
    if (!isOpen->load()) return;
    std::optional<CompanionSystemCommandError> error = performer->perform(action);
    // The main executor outlives the runtime.
    if (weakRuntime.expired()) return;
    main.post([error = std::move(error), requestID, weakRuntime, weakSession] {
      auto self = weakRuntime.lock();
      auto current = weakSession.lock();
      // A session that went away meanwhile gets nothing.
      if (!self || !current || !self->isCurrent(*current)) return;
      current->isSystemCommandRunning = false;
      if (current->isAuthenticated) {
        self->send(acknowledgement(requestID, error ? std::optional(error->errorDescription()) : std::nullopt),
                   current);
      }
      self->resumeHeldInbound(current);
    });
  });
}

// The close waits until the acknowledgement has left the outbound channel
// (or the channel dropped it), so the device learns why the connection ends.
void CompanionServerRuntime::acknowledgeAndClose(const protocol::CompanionRequestID& requestID,
                                                 const SessionPointer& session) {
  if (!session->sessionKey) {
    closeSession(session);
    return;
  }
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = main_;
  session->outbound->enqueueControl(acknowledgement(requestID), [weakRuntime, weakSession, &main] {
    if (weakSession.expired()) return;
    main.post([weakRuntime, weakSession] {
      auto self = weakRuntime.lock();
      auto current = weakSession.lock();
      if (self && current) self->closeSession(current);
    });
  });
}

}  // namespace tandrel::runtime
