// Input messages: checked, handed to the input executor, acknowledged.

#include "runtime/companion_input_service.h"

#include <string>
#include <utility>

#include "base/queue_check.h"

namespace tandrel::runtime {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

CompanionInputService::CompanionInputService(CompanionSessionHost& host,
                                             std::unique_ptr<CompanionInputExecutor> inputExecutor,
                                             std::shared_ptr<ScreenCapturePipeline> capture)
    : host_(host), inputExecutor_(std::move(inputExecutor)), capture_(std::move(capture)) {}

// The completion runs after the acknowledgement was queued (or it is known
// that none will be), so a session's events are applied and acknowledged
// strictly one after another.
void CompanionInputService::handleInput(const CompanionSecureMessage& message, const SessionPointer& session,
                                        Completion completion) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  const auto* event = message.payloadOf<Kind::input>();
  if (event == nullptr) {
    completion();
    return;
  }
  if (!inputExecutor_ || !host_.isAccessibilityTrusted()) {
    host_.send(CompanionSecureMessage::make<Kind::acknowledgement>(
                   {event->requestID, std::string(kAccessibilityMissingText)}),
               session);
    completion();
    return;
  }
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = host_.mainExecutor();
  inputExecutor_->execute(
      *event, session->inputExecutionState,
      [this, weakHost, weakSession, &main, capture = capture_, requestID = event->requestID,
       completion = std::move(completion)](CompanionInputExecutor::Result result) mutable {
        // Recorded here, as the event is posted: a frame grabbed while the
        // main queue is still busy already shows it, so it must name it.
        // Stamped from before the post, as the desktop may draw it and the
        // grabber look before this thread runs again.
        if (result) capture->recordAppliedInput(requestID, *result);
        main.post([this, weakHost, weakSession, requestID, result = std::move(result),
                   completion = std::move(completion)]() mutable {
          auto host = weakHost.lock();
          auto current = weakSession.lock();
          if (!host || !current) {
            completion();
            return;
          }
          finishInput(requestID, result, current, std::move(completion));
        });
      });
}

void CompanionInputService::finishInput(const protocol::CompanionRequestID& requestID,
                                        const CompanionInputExecutor::Result& result, const SessionPointer& session,
                                        Completion completion) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (host_.isCurrent(*session)) {
    if (result) {
      host_.send(CompanionSecureMessage::make<Kind::acknowledgement>({requestID, std::nullopt}), session);
    } else {
      host_.send(CompanionSecureMessage::make<Kind::acknowledgement>({requestID, result.error().errorDescription()}),
                 session);
    }
  }
  completion();
}

void CompanionInputService::releaseInput(Session& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (inputExecutor_) inputExecutor_->releaseAll(session.inputExecutionState, true);
}

void CompanionInputService::releaseHeldInput(Session& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (inputExecutor_) inputExecutor_->releaseAll(session.inputExecutionState, false);
}

}  // namespace tandrel::runtime
