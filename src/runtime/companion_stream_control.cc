// The stream lease and stream control: starting, stopping and giving up
// the one video stream, and the video route's attachment.

#include <string>
#include <utility>

#include "base/log.h"
#include "runtime/companion_runtime_error.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/companion_stream_profile.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

constexpr base::Logger kLog("secure-runtime");

constexpr std::string_view kScreenRecordingDeniedText =
    "Screen Recording is not available: this computer\u2019s X display could not be read. Make sure an X11 desktop "
    "session is running, then try again.";

}  // namespace

// The runtime must already be held by a shared_ptr: before that, weak_from_this gives an empty
// pointer and the failure and display handlers would do nothing.
void CompanionServerRuntime::installCaptureHandlers() {
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<CompanionVideoRoute> route = videoRoute_;
  dependencies_.capture->setEncodedFrameHandler(
      [route](capture::H264EncodedFrame frame, ScreenCapturePipeline::Completion completion) {
        if (auto strong = route.lock()) {
          strong->deliver(std::move(frame), std::move(completion));
        } else if (completion) {
          // With the route gone the frame is dropped, but its completion still runs, so that
          // whoever waits for it is not left waiting.
          completion();
        }
      });
  dependencies_.capture->setFailureHandler([weak](const std::string& text) {
    if (auto self = weak.lock()) self->captureDidFail(text);
  });
  if (dependencies_.displaySource) {
    // Bound to a local so that the handler can post without touching the runtime, which may be
    // gone by then; the executor itself has to outlive the handler.
    base::Executor& main = main_;
    dependencies_.displaySource->setChangeHandler([weak, &main] {
      main.post([weak] {
        if (auto self = weak.lock()) self->screenParametersDidChange();
      });
    });
  }
}

void CompanionServerRuntime::removeCaptureHandlers() {
  dependencies_.capture->setEncodedFrameHandler({});
  dependencies_.capture->setFailureHandler({});
  if (dependencies_.displaySource) dependencies_.displaySource->setChangeHandler({});
}

// Without an error message the acknowledgement means success.
void CompanionServerRuntime::acknowledge(const protocol::CompanionRequestID& requestID,
                                         std::optional<std::string> errorMessage, const SessionPointer& session) {
  send(CompanionSecureMessage::make<Kind::acknowledgement>({requestID, std::move(errorMessage)}), session);
}

// Read again at each start, so a changed configuration takes effect with the next stream; without
// a store the default-constructed one applies.
CompanionStreamConfiguration CompanionServerRuntime::currentStreamConfiguration() const {
  if (!dependencies_.configurationStore) return {};
  return dependencies_.configurationStore->streamConfiguration();
}

// ---- Start, stop, key frames, receipts ----

void CompanionServerRuntime::startStream(const protocol::CompanionStreamRequest& request,
                                         const SessionPointer& session) {
  // Claimed before any state changes, so a refused start leaves the running stream as it was. A
  // session that already owns the stream passes too, and restarts it with the new settings.
  const auto claim = streamLease_.claim(
      session->id, [&](const base::Uuid& holder) { return canTakeOverStream(holder, *session); });
  if (std::holds_alternative<CompanionStreamLease::Busy>(claim)) {
    acknowledge(request.requestID, CompanionRuntimeError::streamBusy().errorDescription(), session);
    return;
  }
  if (const auto* replaced = std::get_if<CompanionStreamLease::Replaced>(&claim)) {
    if (auto previous = sessionFor(replaced->previousOwner)) {
      kLog.info("Stream taken over by a newer session of the same iPad.");
      // Cleaned up here, because releaseStream returns early for a session that no longer owns the
      // lease.
      resetStreamingState(*previous);
      previous->outbound->discardPendingVideo();
      // Its release finds the lease owned by this session and leaves it.
      closeSession(previous);
    }
  }

  // One snapshot serves the profile and the adaptive policy, so both rest on the same values.
  const CompanionStreamConfiguration configuration = currentStreamConfiguration();
  const CompanionStreamProfile profile = streamProfile(request, configuration);
  // Video stays off until the capture reports its start; this also halts delivery when an owner
  // restarts its own stream.
  session->isStreaming = false;
  videoRoute_->detach(session->id);
  auto& stream = session->stream;
  stream.displayID = request.displayID;
  stream.framesPerSecond = profile.framesPerSecond;
  stream.bitrate = profile.bitrate;
  stream.maximumVideoWidth = profile.maximumWidth;
  stream.maximumVideoHeight = profile.maximumHeight;
  stream.adaptiveVideoPolicy.reset();
  if (profile.isAdaptive) {
    // The policy takes the request's own size limits, not those in the profile, which the tier may
    // have lowered. An absent tier becomes high, as in streamProfile, so both begin at the same
    // tier.
    stream.adaptiveVideoPolicy.emplace(
        configuration, request.maximumWidth, request.maximumHeight,
        adaptiveVideoTier(request.maximumAdaptiveVideoTier.value_or(protocol::CompanionVideoTierCap::high)));
  }
  stream.latestVideoNetworkSample.reset();
  stream.adaptiveReconfigurationGate.isInFlight = false;
  session->outbound->setBinaryVideoFramesEnabled(request.prefersBinaryVideoFrames);
  // Frames still queued come from before this start and must not go out after it.
  session->outbound->discardPendingVideo();
  // Outdates the operations before it: if this yields 8, a waiting task that carries 7 finds the
  // two unequal and leaves the capture alone.
  const std::uint64_t generation = streamOperations_.advance();

  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  // The session is held weakly, so a waiting start does not keep a closed session alive; request
  // and profile are copied, as the originals may be gone.
  main_.post([weak, weakSession, generation, request, profile] {
    auto self = weak.lock();
    auto live = weakSession.lock();
    if (!self || !live) return;
    self->runStartTask(live, generation, request, profile);
  });
}

void CompanionServerRuntime::runStartTask(const SessionPointer& session, std::uint64_t generation,
                                          const protocol::CompanionStreamRequest& request,
                                          const CompanionStreamProfile& profile) {
  // A stop or a newer start came first: this start is never answered.
  if (streamOperations_.current != generation || !isStreamOwner(*session)) return;
  ScreenCaptureStartRequest start{request.displayID, profile.framesPerSecond, profile.bitrate, profile.maximumWidth,
                                  profile.maximumHeight};
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  // The completion holds the session strongly until the capture answers. Being alive does not make
  // it the owner, so ownership is checked again below.
  dependencies_.capture->start(
      start, [weak, session, generation, requestID = request.requestID](std::optional<ScreenCaptureFailure> failure) {
        auto self = weak.lock();
        // Comes before the look at the failure: an outdated completion must not release a lease
        // that a newer start may rely on.
        if (!self || self->streamOperations_.current != generation) return;
        if (failure) return self->failStreamStart(session, requestID, *failure);
        if (!self->isStreamOwner(*session)) return;
        if (self->dependencies_.streamActivity) {
          // A failed write is just logged, since the capture runs and the device is still told so.
          if (auto stored = self->dependencies_.streamActivity->recordStreamStarted(self->dependencies_.wallClock->now());
              !stored) {
            kLog.error("Could not remember when the stream started.");
          }
        }
        self->beginStreaming(session, requestID);
      });
}

// The lease goes straight to idle, with no releasing phase, because no capture stop is begun here
// that would have to finish first.
void CompanionServerRuntime::failStreamStart(const SessionPointer& session,
                                             const protocol::CompanionRequestID& requestID,
                                             const ScreenCaptureFailure& failure) {
  releaseStreamAndInput(*session);
  resetStreamingState(*session);
  acknowledge(requestID, captureErrorMessage(failure), session);
}

// The route is attached before the key frame is requested, so that the frame has somewhere to go;
// an H.264 decoder needs one to begin.
void CompanionServerRuntime::beginStreaming(const SessionPointer& session,
                                            const protocol::CompanionRequestID& requestID) {
  session->isStreaming = true;
  attachVideoRoute(session);
  dependencies_.capture->requestKeyFrame();
  acknowledge(requestID, std::nullopt, session);
}

void CompanionServerRuntime::stopStream(const protocol::CompanionRequestID& requestID,
                                        const SessionPointer& session) {
  if (!streamLease_.isOwnedBy(session->id)) {
    acknowledge(requestID, CompanionRuntimeError::notStreamOwner().errorDescription(), session);
    return;
  }
  // Until the capture has stopped, claim refuses another device's start as busy but lets the same
  // device acquire the stream.
  streamLease_.state = CompanionStreamLease::Releasing{session->id};
  resetStreamingState(*session);
  session->outbound->discardPendingVideo();
  input_.releaseHeldInput(*session);
  const std::uint64_t generation = streamOperations_.advance();

  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  // The id is copied because the completion needs it even if the session is gone by then.
  main_.post([weak, weakSession, sessionID = session->id, generation, requestID] {
    auto self = weak.lock();
    if (!self) return;
    auto answer = [weak, weakSession, requestID] {
      auto runtime = weak.lock();
      auto current = weakSession.lock();
      if (runtime && current && runtime->isCurrent(*current)) runtime->acknowledge(requestID, std::nullopt, current);
    };
    if (self->streamOperations_.current != generation) {
      // A newer operation owns the capture now; the stop still succeeded.
      answer();
      return;
    }
    self->dependencies_.capture->stop([weak, sessionID, generation, answer] {
      auto runtime = weak.lock();
      if (!runtime) return;
      // A newer start may own the lease by now, and setting it idle would take the stream away
      // from that session.
      if (runtime->streamOperations_.current == generation && runtime->streamLease_.isReleasingBy(sessionID)) {
        runtime->streamLease_.state = CompanionStreamLease::Idle{};
      }
      answer();
    });
  });
}

void CompanionServerRuntime::requestKeyFrame(const protocol::CompanionRequestID& requestID,
                                             const SessionPointer& session) {
  // An owner whose start is still pending is refused too, since isStreaming is not set until
  // beginStreaming.
  if (!streamLease_.isOwnedBy(session->id) || !session->isStreaming) {
    acknowledge(requestID, CompanionRuntimeError::notStreamOwner().errorDescription(), session);
    return;
  }
  dependencies_.capture->requestKeyFrame();
  acknowledge(requestID, std::nullopt, session);
}

void CompanionServerRuntime::recordFrameReceipt(const protocol::CompanionVideoFrameReceipt& receipt,
                                                const SessionPointer& session) {
  // A receipt gets no answer, so one that arrives after the route was detached is silently
  // dropped.
  if (!streamLease_.isOwnedBy(session->id) || !videoRoute_->isRouted(session->id)) return;
  videoRoute_->recordReceipt(receipt.presentationTimeValue);
}

// ---- Giving the stream up ----

void CompanionServerRuntime::releaseStream(Session& session) {
  // Makes a second call harmless: the lease is then releasing, not owned, and no further capture
  // stop is posted.
  if (!streamLease_.isOwnedBy(session.id)) return;
  streamLease_.state = CompanionStreamLease::Releasing{session.id};
  resetStreamingState(session);
  session.outbound->discardPendingVideo();
  const std::uint64_t generation = streamOperations_.advance();
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  main_.post([weak, sessionID = session.id, generation] {
    auto self = weak.lock();
    // Nobody waits for an answer here, so an outdated stop simply ends.
    if (!self || self->streamOperations_.current != generation) return;
    self->dependencies_.capture->stop([weak, sessionID, generation] {
      auto runtime = weak.lock();
      if (runtime && runtime->streamOperations_.current == generation &&
          runtime->streamLease_.isReleasingBy(sessionID)) {
        runtime->streamLease_.state = CompanionStreamLease::Idle{};
      }
    });
  });
}

// Held input is let go in either case, while the lease changes only if this session owns or is
// releasing it.
void CompanionServerRuntime::releaseStreamAndInput(Session& session) {
  input_.releaseHeldInput(session);
  streamLease_.release(session.id);
}

// Touches the session and its route; changing the lease and stopping the capture are left to the
// caller.
void CompanionServerRuntime::resetStreamingState(Session& session) {
  session.isStreaming = false;
  videoRoute_->detach(session.id);
  auto& stream = session.stream;
  stream.framesPerSecond.reset();
  stream.bitrate.reset();
  stream.maximumVideoWidth.reset();
  stream.maximumVideoHeight.reset();
  stream.adaptiveVideoPolicy.reset();
  stream.latestVideoNetworkSample.reset();
  stream.adaptiveReconfigurationGate.isInFlight = false;
}

// Sets the lease idle whoever holds it. The capture is not stopped here, and the owner's stream
// settings stay as they are.
void CompanionServerRuntime::returnStreamToRest() {
  streamLease_.state = CompanionStreamLease::Idle{};
  videoRoute_->detach(std::nullopt);
  displayCatalogPushTask_.cancel();
}

void CompanionServerRuntime::captureDidFail(const std::string& message) {
  // Comes first, so that the completion of an earlier start or stop counts as outdated and cannot
  // change the lease afterwards.
  streamOperations_.advance();
  const auto owner = streamLease_.owner();
  if (!owner) {
    kLog.error("Capture failed without an owner: " + base::printable(message));
    return;
  }
  if (auto session = sessionFor(*owner)) {
    resetStreamingState(*session);
    session->outbound->discardPendingVideo();
    // Given up before the session fails, so that a later releaseStream for it finds nothing owned
    // and posts no capture stop.
    releaseStreamAndInput(*session);
    failSession(session, "Capture stopped: " + message);
    return;
  }
  // No session is left to clean up, but the lease must not stay with an id that nobody answers to.
  streamLease_.release(*owner);
  kLog.error("Capture owner disappeared: " + base::printable(message));
}

// ---- Questions ----

bool CompanionServerRuntime::isStreamOwner(const Session& session) const {
  // The lease alone is not enough after a wait: it can still name a session that has since stopped
  // being current.
  return isCurrent(session) && session.isAuthenticated && streamLease_.isOwnedBy(session.id);
}

bool CompanionServerRuntime::canTakeOverStream(const base::Uuid& holder, const Session& session) const {
  // A holder whose session is gone cannot object. Otherwise both fingerprints must be present and
  // equal, so two sessions without one do not match and the claim ends as busy.
  const auto current = sessionFor(holder);
  if (!current) return true;
  return current->clientFingerprint && session.clientFingerprint &&
         *current->clientFingerprint == *session.clientFingerprint;
}

std::string CompanionServerRuntime::captureErrorMessage(const ScreenCaptureFailure& failure) {
  if (failure.isScreenRecordingDenied) return std::string(kScreenRecordingDeniedText);
  return failure.description;
}

void CompanionServerRuntime::attachVideoRoute(const SessionPointer& session) {
  // Stays empty for a stream with fixed settings, so no evaluation is posted for it. The policy
  // must therefore be in place before the route is attached.
  CompanionVideoRoute::DeliveryObserver observer;
  if (session->stream.adaptiveVideoPolicy) {
    std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
    base::Executor& main = main_;
    observer = [weak, &main](const base::Uuid& sessionID) {
      // The id is copied into the task, as the reference may not outlive this call.
      main.post([weak, sessionID] {
        if (auto self = weak.lock()) self->evaluateAdaptiveVideo(sessionID);
      });
    };
  }
  videoRoute_->attach(session, session->stream.framesPerSecond, std::move(observer));
}

}  // namespace tandrel::runtime
