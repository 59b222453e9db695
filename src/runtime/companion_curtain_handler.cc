// The curtain as the sessions ask for it: up while any session wants it,
// newest command of a session wins, and a stream running meanwhile restarts
// so that its format, key frame and acknowledgement follow.

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "runtime/companion_curtain_controller.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {
namespace {

constexpr base::Logger kLog("curtain");
// Used when the owner's stream has no frame rate noted: an owner with 60 restarts at 60, one with
// none at 30. The bitrate below falls back the same way.
constexpr std::int64_t kRestartFramesPerSecond = 30;
constexpr std::int64_t kRestartBitrate = 8'000'000;

}  // namespace

void CompanionServerRuntime::setCurtain(const protocol::CompanionCurtainCommand& command,
                                        const SessionPointer& session) {
  // Numbered here, before the post, so that arrival order decides. If two commands take 4 and 5
  // before either task runs, the task of 4 finds 5 current and stops without acknowledging.
  const std::uint64_t generation = session->curtainRequests.advance();
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  // Returns at once, so the next message is handled before the curtain work.
  main_.post([weakRuntime, weakSession, command, generation] {
    auto runtime = weakRuntime.lock();
    auto requester = weakSession.lock();
    if (!runtime || !requester) return;
    runtime->runCurtainTask(command, requester, generation);
  });
}

// Checked before the curtain work and again once a capture restart succeeds, since the session may
// have closed or sent a newer command in between.
bool CompanionServerRuntime::isCurtainRequestCurrent(const Session& session, std::uint64_t generation) const {
  return isCurrent(session) && session.isAuthenticated && session.curtainRequests.current == generation;
}

void CompanionServerRuntime::runCurtainTask(const protocol::CompanionCurtainCommand& command,
                                            const SessionPointer& requester, std::uint64_t generation) {
  if (!isCurtainRequestCurrent(*requester, generation)) return;
  // Set before the branches because updateCurtainForSessions() reads it: with the old value still
  // true, a command to turn the curtain off would find its own session wanting it and leave it up.
  requester->curtainEnabled = command.enabled;
  if (!command.enabled) {
    updateCurtainForSessions();
  } else if (auto failure = curtain_.enable()) {
    // The wish is withdrawn before the scan, so a failed request cannot hold the curtain up.
    // Another session's wish still can; the scan then returns early, which is why the exclusions
    // are set again afterwards.
    requester->curtainEnabled = false;
    updateCurtainForSessions();
    dependencies_.capture->setExcludedWindowIDs(curtain_.windowNumbers());
    acknowledge(command.requestID, std::move(failure), requester);
    return;
  }
  dependencies_.capture->setExcludedWindowIDs(curtain_.windowNumbers());

  // The stream may belong to another session than the requester. Without an owner no capture needs
  // restarting, so the command is acknowledged at once.
  const auto* owned = std::get_if<CompanionStreamLease::Owned>(&streamLease_.state);
  const SessionPointer owner = owned ? sessionFor(owned->sessionID) : nullptr;
  if (!owner) {
    acknowledge(command.requestID, std::nullopt, requester);
    return;
  }
  restartCaptureForCurtain(command, requester, generation, owner);
}

// The owner's capture starts again with the windows to leave out, so the
// device gets a new format and key frame.
void CompanionServerRuntime::restartCaptureForCurtain(const protocol::CompanionCurtainCommand& command,
                                                      const SessionPointer& requester, std::uint64_t generation,
                                                      const SessionPointer& owner) {
  owner->stream.adaptiveReconfigurationGate.isInFlight = false;
  // Callbacks that hold an older operation number compare it with the current one and stop, so a
  // capture start still pending cannot finish over this one.
  const std::uint64_t operation = streamOperations_.advance();
  owner->isStreaming = false;
  // The route is detached and queued video dropped before the new start, so leftovers of the old
  // capture do not go out ahead of the new format.
  videoRoute_->detach(owner->id);
  owner->outbound->discardPendingVideo();

  ScreenCaptureStartRequest request;
  request.displayID = owner->stream.displayID;
  request.framesPerSecond = owner->stream.framesPerSecond.value_or(kRestartFramesPerSecond);
  request.bitrate = owner->stream.bitrate.value_or(kRestartBitrate);
  request.maximumWidth = owner->stream.maximumVideoWidth;
  request.maximumHeight = owner->stream.maximumVideoHeight;
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakRequester = requester;
  // The owner may disappear while the requester stays. finishCurtainRestart() then gets a null
  // owner and must check it before use.
  std::weak_ptr<Session> weakOwner = owner;
  dependencies_.capture->start(request, [weakRuntime, weakRequester, weakOwner, command, generation,
                                         operation](std::optional<ScreenCaptureFailure> failure) {
    auto runtime = weakRuntime.lock();
    auto stillRequesting = weakRequester.lock();
    if (!runtime || !stillRequesting) return;
    runtime->finishCurtainRestart(command, stillRequesting, generation, weakOwner.lock(), operation,
                                  std::move(failure));
  });
}

void CompanionServerRuntime::finishCurtainRestart(const protocol::CompanionCurtainCommand& command,
                                                  const SessionPointer& requester, std::uint64_t generation,
                                                  const SessionPointer& owner, std::uint64_t operation,
                                                  std::optional<ScreenCaptureFailure> failure) {
  if (!failure) {
    // The capture started, but its result counts only if this is still the latest stream
    // operation, the owner still holds the stream and the requester's command is still its newest.
    // Otherwise no acknowledgement is sent from here.
    if (streamOperations_.current != operation || !owner || !isStreamOwner(*owner) ||
        !isCurtainRequestCurrent(*requester, generation)) {
      return;  // a newer command or stream operation took over
    }
    owner->isStreaming = true;
    // The route goes back before the key frame is asked for, so that the frame has a way to the
    // device.
    attachVideoRoute(owner);
    dependencies_.capture->requestKeyFrame();
    acknowledge(command.requestID, std::nullopt, requester);
    return;
  }
  if (streamOperations_.current != operation || !isCurrent(*requester)) return;
  // The owner's old capture was already given up for this restart, so a failure ends its stream,
  // even when another session asked for the curtain.
  if (owner) {
    releaseStreamAndInput(*owner);
    resetStreamingState(*owner);
  }
  requester->curtainEnabled = false;
  updateCurtainForSessions();
  dependencies_.capture->setExcludedWindowIDs(curtain_.windowNumbers());
  acknowledge(command.requestID, captureErrorMessage(*failure), requester);
}

// One wish is enough to keep the shared curtain: if sessions A and B want it and A turns it off,
// the scan meets B and returns, leaving the exclusions untouched too. Callers change the session's
// flag first.
void CompanionServerRuntime::updateCurtainForSessions() {
  for (const auto& [id, session] : sessions_) {
    if (session->curtainEnabled) return;
  }
  curtain_.disable();
  dependencies_.capture->setExcludedWindowIDs({});
}

// The caller empties the exclusions.
void CompanionServerRuntime::disableCurtain() { curtain_.disable(); }

// Needs a runtime already held by a shared_ptr; before that weak_from_this() is empty and reports
// would be dropped. The runtime is locked only inside the posted task, so its last reference is
// not released on whatever thread the backend reports from.
void CompanionServerRuntime::installCurtainEndHandler() {
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  base::Executor& main = main_;  // outlives the runtime
  curtain_.setEndHandler([weak, &main] {
    main.post([weak] {
      if (auto self = weak.lock()) self->curtainDidEnd();
    });
  });
}

void CompanionServerRuntime::curtainDidEnd() {
  // The curtain may have been taken down between the report and this task; then there is nothing
  // to restore.
  if (!curtain_.noteEnded()) return;
  bool wanted = false;
  for (const auto& [id, session] : sessions_) wanted = wanted || session->curtainEnabled;
  if (!wanted) return;
  const auto now = clock_.continuousNow();
  // Keeps a curtain that keeps dropping from flickering up and down. The first drop has no earlier
  // restore and passes. Commands are not held to this interval, as runCurtainTask() calls enable()
  // directly.
  if (lastCurtainRestoreAt_ && now - *lastCurtainRestoreAt_ < kCurtainRestoreInterval) {
    kLog.error("Curtain not restored: it dropped again right after the last restore");
    return;
  }
  // Noted before the attempt, so a failed restore starts the interval as well.
  lastCurtainRestoreAt_ = now;
  if (auto failure = curtain_.enable()) {
    kLog.error("Curtain not restored: " + *failure);
    return;
  }
  kLog.notice("Curtain restored");
}

}  // namespace tandrel::runtime
