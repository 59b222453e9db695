#pragma once

#include <memory>

#include "protocol/companion_request_id.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_input_executor.h"
#include "runtime/companion_session_host.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::runtime {

// Input messages of authenticated sessions: checked, handed to the input
// executor and acknowledged; and the buttons and keys a session holds,
// released when its stream or the session ends.
class CompanionInputService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;
  using Completion = CompanionSessionHost::Completion;

  // Without an executor every input event is answered as untrusted.
  CompanionInputService(CompanionSessionHost& host, std::unique_ptr<CompanionInputExecutor> inputExecutor,
                        std::shared_ptr<ScreenCapturePipeline> capture);

  // `completion` runs once the event's acknowledgement is queued (or it is
  // known that none will be).
  void handleInput(const protocol::CompanionSecureMessage& message, const SessionPointer& session,
                   Completion completion);
  // Queued behind the session's last event, so a press still being posted
  // is released too; the session takes no more input.
  void releaseInput(Session& session);
  // The session stays connected and may send input again.
  void releaseHeldInput(Session& session);

 private:
  void finishInput(const protocol::CompanionRequestID& requestID, const CompanionInputExecutor::Result& result,
                   const SessionPointer& session, Completion completion);

  CompanionSessionHost& host_;
  std::unique_ptr<CompanionInputExecutor> inputExecutor_;  // none without an input backend
  std::shared_ptr<ScreenCapturePipeline> capture_;
};

}  // namespace tandrel::runtime
