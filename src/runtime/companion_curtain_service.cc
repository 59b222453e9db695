/*
 * Keeps one shared curtain in step with what the sessions want. A command takes a number from its
 * session, then runs as a posted task that records the wish, raises or lowers the curtain,
 * refreshes the capture's excluded windows and, when a stream has an owner, restarts its capture
 * before acknowledging. The sessions' curtainEnabled flags are the shared state: failures clear
 * the requester's flag, and the curtain goes down once no flag is set. A curtain that ends by
 * itself is reported through the end handler, which has to be installed first.
 */
#include "runtime/companion_curtain_service.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/queue_check.h"

namespace tandrel::runtime {
namespace {

constexpr base::Logger kLog("curtain");

}  // namespace

// A null backend is replaced by one for a machine without a physical display, so the controller
// gets a backend either way.
CompanionCurtainService::CompanionCurtainService(CompanionSessionHost& host, std::shared_ptr<CurtainBackend> backend,
                                                 std::shared_ptr<ScreenCapturePipeline> capture,
                                                 const base::Clock& clock, CompanionStreamService& stream)
    : host_(host),
      capture_(std::move(capture)),
      clock_(clock),
      stream_(stream),
      curtain_(backend ? std::move(backend) : makeNoPhysicalDisplayCurtainBackend()) {}

void CompanionCurtainService::setCurtain(const protocol::CompanionCurtainCommand& command,
                                         const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Advanced on the main executor before posting, so a later command makes this number stale even
  // if its own task has not run yet.
  const std::uint64_t generation = session->curtainRequests.advance();
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  // Returns at once, so the next message is handled before the curtain work.
  host_.mainExecutor().post([this, weakHost, weakSession, command, generation] {
    // `this` is used only once the host is locked, so the service must live as long as its host.
    auto host = weakHost.lock();
    auto requester = weakSession.lock();
    if (!host || !requester) return;
    runCurtainTask(command, requester, generation);
  });
}

bool CompanionCurtainService::isCurtainRequestCurrent(const Session& session, std::uint64_t generation) const {
  return host_.isCurrent(session) && session.isAuthenticated && session.curtainRequests.current == generation;
}

void CompanionCurtainService::runCurtainTask(const protocol::CompanionCurtainCommand& command,
                                             const SessionPointer& requester, std::uint64_t generation) {
  if (!isCurtainRequestCurrent(*requester, generation)) return;
  requester->curtainEnabled = command.enabled;
  if (!command.enabled) {
    // Relies on the flag set just above: the scan must already see this session as not wanting the
    // curtain.
    updateCurtainForSessions();
  } else if (auto failure = curtain_.enable()) {
    requester->curtainEnabled = false;
    updateCurtainForSessions();
    capture_->setExcludedWindowIDs(curtain_.windowNumbers());
    host_.acknowledge(command.requestID, std::move(failure), requester);
    return;
  }
  capture_->setExcludedWindowIDs(curtain_.windowNumbers());

  // The owner can be a different session from the requester; its capture restarts, while the
  // acknowledgement goes to the requester.
  const SessionPointer owner = stream_.streamOwner();
  if (!owner) {
    host_.acknowledge(command.requestID, std::nullopt, requester);
    return;
  }
  restartCaptureForCurtain(command, requester, generation, owner);
}

// The owner's capture starts again with the windows to leave out, so the
// device gets a new format and key frame; the requester hears of it after.
void CompanionCurtainService::restartCaptureForCurtain(const protocol::CompanionCurtainCommand& command,
                                                       const SessionPointer& requester, std::uint64_t generation,
                                                       const SessionPointer& owner) {
  std::weak_ptr<Session> weakRequester = requester;
  CompanionStreamService::RestartSteps steps;
  // Lets the stream service ask whether the command still counts. A requester that is gone or has
  // sent a newer command answers false.
  steps.isStillWanted = [this, weakRequester, generation] {
    auto live = weakRequester.lock();
    return live && isCurtainRequestCurrent(*live, generation);
  };
  steps.didRestart = [this, weakRequester, requestID = command.requestID] {
    if (auto live = weakRequester.lock()) host_.acknowledge(requestID, std::nullopt, live);
  };
  // The flag is cleared before the scan, so the curtain falls unless another session wants it. The
  // exclusions are then set again, as the scan leaves them alone when it returns early.
  steps.didFail = [this, weakRequester, requestID = command.requestID](const ScreenCaptureFailure& failure) {
    auto live = weakRequester.lock();
    if (!live) return;
    live->curtainEnabled = false;
    updateCurtainForSessions();
    capture_->setExcludedWindowIDs(curtain_.windowNumbers());
    host_.acknowledge(requestID, CompanionStreamService::captureErrorMessage(failure), live);
  };
  stream_.restartCapture(owner, owner->stream.displayID, requester, std::move(steps));
}

// Call it after changing a session's flag; it goes by the flags alone.
void CompanionCurtainService::updateCurtainForSessions() {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  for (const auto& [id, session] : host_.sessions()) {
    if (session->curtainEnabled) return;
  }
  curtain_.disable();
  capture_->setExcludedWindowIDs({});
}

void CompanionCurtainService::disableCurtain() { curtain_.disable(); }

void CompanionCurtainService::installCurtainEndHandler() {
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  base::Executor& main = host_.mainExecutor();  // outlives the runtime
  // The host is locked in the posted task, not in the backend's call, so a host that ended
  // meanwhile turns the report into nothing.
  curtain_.setEndHandler([this, weakHost, &main] {
    main.post([this, weakHost] {
      if (auto host = weakHost.lock()) curtainDidEnd();
    });
  });
}

void CompanionCurtainService::curtainDidEnd() {
  // False when the curtain was taken down before this task ran, for example by a command, so it is
  // not raised again.
  if (!curtain_.noteEnded()) return;
  bool wanted = false;
  for (const auto& [id, session] : host_.sessions()) wanted = wanted || session->curtainEnabled;
  if (!wanted) return;
  const auto now = clock_.continuousNow();
  // With the interval of 10 seconds, a restore at 100 s followed by a drop at 104 s leaves the
  // screens visible, while a drop at 112 s is restored.
  if (lastCurtainRestoreAt_ && now - *lastCurtainRestoreAt_ < kCurtainRestoreInterval) {
    kLog.error("Curtain not restored: it dropped again right after the last restore");
    return;
  }
  // Set before enable(), so a failed attempt also counts towards the interval.
  lastCurtainRestoreAt_ = now;
  if (auto failure = curtain_.enable()) {
    kLog.error("Curtain not restored: " + *failure);
    return;
  }
  kLog.notice("Curtain restored");
}

}  // namespace tandrel::runtime
