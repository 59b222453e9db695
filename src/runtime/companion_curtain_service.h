#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/executor.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_curtain_controller.h"
#include "runtime/companion_session_host.h"
#include "runtime/companion_stream_service.h"
#include "runtime/curtain_backend.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::runtime {

// The curtain as the sessions ask for it: up while any session wants it,
// the newest command of a session wins, a stream running meanwhile restarts
// so that its format, key frame and acknowledgement follow, and screens that
// came back by themselves are blanked again, once.
class CompanionCurtainService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;

  // Without a backend there is no physical display to blank. `clock` must
  // outlive the service.
  CompanionCurtainService(CompanionSessionHost& host, std::shared_ptr<CurtainBackend> backend,
                          std::shared_ptr<ScreenCapturePipeline> capture, const base::Clock& clock,
                          CompanionStreamService& stream);

  // The backend's reports of screens that came back hop to the main executor.
  void installCurtainEndHandler();
  // Returns at once: the curtain work is a task of its own, so the
  // session's next message is handled first.
  void setCurtain(const protocol::CompanionCurtainCommand& command, const SessionPointer& session);
  // Takes the curtain down once no session wants it.
  void updateCurtainForSessions();
  // The caller empties the capture's exclusions.
  void disableCurtain();

 private:
  void runCurtainTask(const protocol::CompanionCurtainCommand& command, const SessionPointer& requester,
                      std::uint64_t generation);
  bool isCurtainRequestCurrent(const Session& session, std::uint64_t generation) const;
  void restartCaptureForCurtain(const protocol::CompanionCurtainCommand& command, const SessionPointer& requester,
                                std::uint64_t generation, const SessionPointer& owner);
  void curtainDidEnd();

  // A curtain that drops again this soon after being restored stays down.
  static constexpr base::Executor::Duration kCurtainRestoreInterval = std::chrono::seconds(10);

  CompanionSessionHost& host_;
  std::shared_ptr<ScreenCapturePipeline> capture_;
  const base::Clock& clock_;
  CompanionStreamService& stream_;
  CompanionCurtainController curtain_;
  std::optional<base::Clock::Duration> lastCurtainRestoreAt_;
};

}  // namespace tandrel::runtime
