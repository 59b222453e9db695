// Input messages: checked, handed to the input executor, acknowledged.

#include "base/log.h"
#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// The completion runs after the acknowledgement was queued (or it is known
// that none will be), so a session's events are applied and acknowledged
// strictly one after another.
void CompanionServerRuntime::handleInput(const CompanionSecureMessage& message, const SessionPointer& session,
                                         Completion completion) {
  const auto* event = message.payloadOf<Kind::input>();
  if (event == nullptr) {
    completion();
    return;
  }
  if (!inputExecutor_ || !isAccessibilityTrusted()) {
    send(CompanionSecureMessage::make<Kind::acknowledgement>(
             {event->requestID, std::string(kAccessibilityMissingText)}),
         session);
    completion();
    return;
  }
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = main_;
  inputExecutor_->execute(
      *event, session->inputExecutionState,
      [weakRuntime, weakSession, &main, requestID = event->requestID,
       completion = std::move(completion)](CompanionInputExecutor::Result result) mutable {
        main.post([weakRuntime, weakSession, requestID, result = std::move(result),
                   completion = std::move(completion)]() mutable {
          auto self = weakRuntime.lock();
          auto current = weakSession.lock();
          if (!self || !current) {
            completion();
            return;
          }
          self->finishInput(requestID, result, current, std::move(completion));
        });
      });
}

void CompanionServerRuntime::finishInput(const protocol::CompanionRequestID& requestID,
                                         const CompanionInputExecutor::Result& result, const SessionPointer& session,
                                         Completion completion) {
  if (isCurrent(*session)) {
    if (result) {
      // Before the acknowledgement, so the next captured frame can name it.
      dependencies_.capture->recordAppliedInput(requestID);
      send(CompanionSecureMessage::make<Kind::acknowledgement>({requestID, std::nullopt}), session);
    } else {
      send(CompanionSecureMessage::make<Kind::acknowledgement>({requestID, result.error().errorDescription()}),
           session);
    }
  }
  completion();
}

}  // namespace tandrel::runtime
