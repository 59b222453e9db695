// The stream lease and stream control: starting, stopping and giving up
// the one video stream, and the video route's attachment.

#include "runtime/companion_stream_service.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "base/queue_check.h"
#include "runtime/companion_runtime_error.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {
namespace {

constexpr base::Logger kLog("secure-runtime");

constexpr std::string_view kScreenRecordingDeniedText =
    "Screen Recording is not available: this computer\u2019s X display could not be read. Make sure an X11 desktop "
    "session is running, then try again.";

}  // namespace

// The route's initializer reads dependencies_, so that member must stay declared before
// videoRoute_: members are initialised in declaration order, whatever the order written here.
CompanionStreamService::CompanionStreamService(CompanionSessionHost& host, Dependencies dependencies,
                                               CompanionInputService& input)
    : host_(host),
      dependencies_(std::move(dependencies)),
      input_(input),
      videoRoute_(std::make_shared<CompanionVideoRoute>(dependencies_.routeQueue)) {}

// The failure handler carries a bare this and uses it after locking the host, so the service must
// live as long as its host. The frame handler needs just the route.
void CompanionStreamService::installCaptureHandlers() {
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<CompanionVideoRoute> route = videoRoute_;
  dependencies_.capture->setEncodedFrameHandler(
      [route](capture::H264EncodedFrame frame, ScreenCapturePipeline::Completion completion) {
        if (auto strong = route.lock()) {
          strong->deliver(std::move(frame), std::move(completion));
        } else if (completion) {
          // The frame is lost without a route, yet its completion must still be called, or its
          // sender would not learn that the frame is done with.
          completion();
        }
      });
  // There is no hop to the main executor here, and captureDidFail checks for that queue, so the
  // capture has to report failures on it.
  dependencies_.capture->setFailureHandler([this, weak](const std::string& text) {
    if (auto host = weak.lock()) captureDidFail(text);
  });
}

void CompanionStreamService::removeCaptureHandlers() {
  dependencies_.capture->setEncodedFrameHandler({});
  dependencies_.capture->setFailureHandler({});
}

// Fetched per start and not cached, so a running stream keeps its settings until it is started
// again.
CompanionStreamConfiguration CompanionStreamService::currentStreamConfiguration() const {
  if (!dependencies_.configurationStore) return {};
  return dependencies_.configurationStore->streamConfiguration();
}

// ---- Start, stop, key frames, receipts ----

void CompanionStreamService::startStream(const protocol::CompanionStreamRequest& request,
                                         const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // A busy result returns before anything is changed. The other three go on: even the present
  // owner runs through the whole start again, which restarts its stream.
  const auto claim = streamLease_.claim(
      session->id, [&](const base::Uuid& holder) { return canTakeOverStream(holder, *session); });
  if (std::holds_alternative<CompanionStreamLease::Busy>(claim)) {
    host_.acknowledge(request.requestID, CompanionRuntimeError::streamBusy().errorDescription(), session);
    return;
  }
  if (const auto* replaced = std::get_if<CompanionStreamLease::Replaced>(&claim)) {
    if (auto previous = host_.sessionFor(replaced->previousOwner)) {
      kLog.info("Stream taken over by a newer session of the same iPad.");
      // Has to happen here, since the previous session has already lost the lease and its own
      // release would skip the reset.
      resetStreamingState(*previous);
      previous->outbound->discardPendingVideo();
      // Its release finds the lease owned by this session and leaves it.
      host_.closeSession(previous);
    }
  }

  // Held in a local so that the profile and the policy below are built from the same
  // configuration.
  const CompanionStreamConfiguration configuration = currentStreamConfiguration();
  const CompanionStreamProfile profile = streamProfile(request, configuration);
  // Delivery stops until resumeVideo, which runs once the capture has started; a restart by the
  // owner thus sends nothing in between.
  pauseVideo(*session);
  auto& stream = session->stream;
  stream.displayID = request.displayID;
  applyProfile(*session, profile.framesPerSecond, profile.bitrate, profile.maximumWidth, profile.maximumHeight);
  stream.adaptiveVideoPolicy_.reset();
  if (profile.isAdaptive) {
    // Built from the request's size limits, since the profile's may already be narrowed by the
    // tier. The tier falls back to high just as in streamProfile, so the policy matches the first
    // profile.
    stream.adaptiveVideoPolicy_.emplace(
        configuration, request.maximumWidth, request.maximumHeight,
        adaptiveVideoTier(request.maximumAdaptiveVideoTier.value_or(protocol::CompanionVideoTierCap::high)));
  }
  stream.latestVideoNetworkSample_.reset();
  stream.adaptiveReconfigurationGate_.isInFlight = false;
  session->outbound->setBinaryVideoFramesEnabled(request.prefersBinaryVideoFrames);
  // Drops what was queued before this start, so that the new stream does not open with old frames.
  session->outbound->discardPendingVideo();
  // Cancels waiting operations by number: a stop that was posted with 4 sees 5 after this start
  // and does not touch the capture.
  const std::uint64_t generation = streamOperations_.advance();

  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  // Runs later, so the request and profile are captured by value. The session is weak: if it
  // closes first, the start lapses without an answer.
  host_.mainExecutor().post([this, weak, weakSession, generation, request, profile] {
    auto host = weak.lock();
    auto live = weakSession.lock();
    if (!host || !live) return;
    runStartTask(live, generation, request, profile);
  });
}

// The generation and the ownership are checked twice, before the capture starts and when it
// answers, because both can change during each wait.
void CompanionStreamService::runStartTask(const SessionPointer& session, std::uint64_t generation,
                                          const protocol::CompanionStreamRequest& request,
                                          const CompanionStreamProfile& profile) {
  // A stop or a newer start came first: this start is never answered.
  if (streamOperations_.current != generation || !isStreamOwner(*session)) return;
  ScreenCaptureStartRequest start{request.displayID, profile.framesPerSecond, profile.bitrate, profile.maximumWidth,
                                  profile.maximumHeight};
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  // The session is captured strongly and so outlives the capture's start, even if the host drops
  // it meanwhile.
  dependencies_.capture->start(start, [this, weak, session, generation, requestID = request.requestID](
                                          std::optional<ScreenCaptureFailure> failure) {
    auto host = weak.lock();
    // Must precede the failure branch, which would otherwise release the lease on behalf of an
    // operation that has been replaced.
    if (!host || streamOperations_.current != generation) return;
    if (failure) return failStreamStart(session, requestID, *failure);
    if (!isStreamOwner(*session)) return;
    if (dependencies_.streamActivity) {
      // Losing this date does not fail the start; the error is logged and the video goes on.
      if (auto stored = dependencies_.streamActivity->recordStreamStarted(dependencies_.wallClock->now()); !stored) {
        kLog.error("Could not remember when the stream started.");
      }
    }
    resumeVideo(session);
    host_.acknowledge(requestID, std::nullopt, session);
  });
}

// No capture stop is posted, so the lease skips the releasing state and the next start can claim
// it at once.
void CompanionStreamService::failStreamStart(const SessionPointer& session,
                                             const protocol::CompanionRequestID& requestID,
                                             const ScreenCaptureFailure& failure) {
  releaseStreamAndInput(*session);
  resetStreamingState(*session);
  host_.acknowledge(requestID, captureErrorMessage(failure), session);
}

// The answer waits for the capture to stop, unless a newer operation has taken over, in which case
// it is sent without a stop. If the session is gone or no longer current, none is sent.
void CompanionStreamService::stopStream(const protocol::CompanionRequestID& requestID,
                                        const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (!streamLease_.isOwnedBy(session->id)) {
    host_.acknowledge(requestID, CompanionRuntimeError::notStreamOwner().errorDescription(), session);
    return;
  }
  // Releasing, not idle, keeps other devices out while the capture is still stopping; claim lets a
  // new session of the same device in.
  streamLease_.set(CompanionStreamLease::Releasing{session->id});
  resetStreamingState(*session);
  session->outbound->discardPendingVideo();
  input_.releaseHeldInput(*session);
  const std::uint64_t generation = streamOperations_.advance();

  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  host_.mainExecutor().post([this, weak, weakSession, sessionID = session->id, generation, requestID] {
    auto host = weak.lock();
    if (!host) return;
    auto answer = [weak, weakSession, requestID] {
      auto alive = weak.lock();
      auto current = weakSession.lock();
      if (alive && current && alive->isCurrent(*current)) alive->acknowledge(requestID, std::nullopt, current);
    };
    if (streamOperations_.current != generation) {
      // A newer operation owns the capture now; the stop still succeeded.
      answer();
      return;
    }
    dependencies_.capture->stop([this, weak, sessionID, generation, answer] {
      auto alive = weak.lock();
      if (!alive) return;
      // If the same device has started again meanwhile, the lease is owned and the generation has
      // moved on, so this late completion must leave both alone.
      if (streamOperations_.current == generation && streamLease_.isReleasingBy(sessionID)) {
        streamLease_.set(CompanionStreamLease::Idle{});
      }
      answer();
    });
  });
}

void CompanionStreamService::requestKeyFrame(const protocol::CompanionRequestID& requestID,
                                             const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Owning the lease is not enough: between startStream and resumeVideo the session is not
  // streaming, and a request in that time is refused with the same error.
  if (!streamLease_.isOwnedBy(session->id) || !session->stream.isStreaming()) {
    host_.acknowledge(requestID, CompanionRuntimeError::notStreamOwner().errorDescription(), session);
    return;
  }
  dependencies_.capture->requestKeyFrame();
  host_.acknowledge(requestID, std::nullopt, session);
}

void CompanionStreamService::recordFrameReceipt(const protocol::CompanionVideoFrameReceipt& receipt,
                                                const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Receipts can still arrive after a pause has detached the route; they are ignored without an
  // error.
  if (!streamLease_.isOwnedBy(session->id) || !videoRoute_->isRouted(session->id)) return;
  videoRoute_->recordReceipt(receipt.presentationTimeValue);
}

// ---- Giving the stream up ----

void CompanionStreamService::releaseStream(Session& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Also ends a repeated call, because the first one leaves the lease releasing and no longer
  // owned.
  if (!streamLease_.isOwnedBy(session.id)) return;
  streamLease_.set(CompanionStreamLease::Releasing{session.id});
  resetStreamingState(session);
  session.outbound->discardPendingVideo();
  const std::uint64_t generation = streamOperations_.advance();
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  host_.mainExecutor().post([this, weak, sessionID = session.id, generation] {
    auto host = weak.lock();
    // A start that came in after the release has advanced the generation, and stopping now would
    // end its capture.
    if (!host || streamOperations_.current != generation) return;
    dependencies_.capture->stop([this, weak, sessionID, generation] {
      auto alive = weak.lock();
      if (alive && streamOperations_.current == generation && streamLease_.isReleasingBy(sessionID)) {
        streamLease_.set(CompanionStreamLease::Idle{});
      }
    });
  });
}

// Input goes first, so that subscribers to the lease's idleness hear of it after the held input
// has been released.
void CompanionStreamService::releaseStreamAndInput(Session& session) {
  input_.releaseHeldInput(session);
  streamLease_.release(session.id);
}

// Clears the session's side alone. The lease, the frames still queued in outbound and the capture
// itself are the caller's to deal with.
void CompanionStreamService::resetStreamingState(Session& session) {
  pauseVideo(session);
  auto& stream = session.stream;
  stream.framesPerSecond_.reset();
  stream.bitrate_.reset();
  stream.maximumVideoWidth_.reset();
  stream.maximumVideoHeight_.reset();
  stream.adaptiveVideoPolicy_.reset();
  stream.latestVideoNetworkSample_.reset();
  stream.adaptiveReconfigurationGate_.isInFlight = false;
}

// Drops the lease to idle without waiting for the capture and whoever holds it, so a start can
// claim it right away.
void CompanionStreamService::stop() {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  streamLease_.set(CompanionStreamLease::Idle{});
  videoRoute_->detach(std::nullopt);
  const std::uint64_t generation = streamOperations_.advance();
  // A capture operation started meanwhile advances the generation and so
  // cancels this stop.
  host_.mainExecutor().post([this, weak = host_.weakHost(), generation] {
    auto host = weak.lock();
    if (!host || streamOperations_.current != generation) return;
    // The completion is empty because the lease is idle already and no request waits for an
    // answer.
    dependencies_.capture->stop([] {});
  });
}

void CompanionStreamService::captureDidFail(const std::string& message) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Done even without an owner, so that a pending start cannot go on to begin streaming after the
  // failure.
  streamOperations_.advance();
  const auto owner = streamLease_.owner();
  if (!owner) {
    kLog.error("Capture failed without an owner: " + base::printable(message));
    return;
  }
  if (auto session = host_.sessionFor(*owner)) {
    resetStreamingState(*session);
    session->outbound->discardPendingVideo();
    // Precedes failSession, so that if closing the session leads to releaseStream, that call finds
    // no owned lease and returns.
    releaseStreamAndInput(*session);
    host_.failSession(session, "Capture stopped: " + message);
    return;
  }
  // The id no longer leads to a session, so there is nothing to reset, but the lease still has to
  // be freed.
  streamLease_.release(*owner);
  kLog.error("Capture owner disappeared: " + base::printable(message));
}

// ---- Questions ----

bool CompanionStreamService::isStreamOwner(const Session& session) const {
  // Used after waits, when the lease may still carry the id of a session that the host no longer
  // counts as current.
  return host_.isCurrent(session) && session.isAuthenticated && streamLease_.isOwnedBy(session.id);
}

CompanionStreamService::SessionPointer CompanionStreamService::streamOwner() const {
  // Null while the lease is idle or releasing, so a session that is giving the stream up is not
  // returned.
  const auto owner = streamLease_.owner();
  return owner ? host_.sessionFor(*owner) : nullptr;
}

bool CompanionStreamService::canTakeOverStream(const base::Uuid& holder, const Session& session) const {
  // A vanished holder may be replaced. A live one must carry the same fingerprint, and a missing
  // fingerprint on either side counts as different.
  const auto current = host_.sessionFor(holder);
  if (!current) return true;
  return current->clientFingerprint && session.clientFingerprint &&
         *current->clientFingerprint == *session.clientFingerprint;
}

// A denied screen gets the fixed advice above; other failures pass on the capture's own
// description.
std::string CompanionStreamService::captureErrorMessage(const ScreenCaptureFailure& failure) {
  if (failure.isScreenRecordingDenied) return std::string(kScreenRecordingDeniedText);
  return failure.description;
}

// ---- The session's video ----

void CompanionStreamService::applyProfile(Session& session, std::int64_t framesPerSecond, std::int64_t bitrate,
                                          std::optional<std::int64_t> maximumWidth,
                                          std::optional<std::int64_t> maximumHeight) {
  // Records the values without starting or changing the capture; the caller passes them to the
  // capture itself.
  auto& stream = session.stream;
  stream.framesPerSecond_ = framesPerSecond;
  stream.bitrate_ = bitrate;
  stream.maximumVideoWidth_ = maximumWidth;
  stream.maximumVideoHeight_ = maximumHeight;
}

// Keeps the lease and the settings, so resumeVideo can pick up from here.
void CompanionStreamService::pauseVideo(Session& session) {
  session.stream.isStreaming_ = false;
  videoRoute_->detach(session.id);
}

// Attaching comes first because it gives the requested key frame a receiver. The settings must
// have been applied by then, as the route takes its frame rate from them.
void CompanionStreamService::resumeVideo(const SessionPointer& session) {
  session->stream.isStreaming_ = true;
  attachVideoRoute(session);
  dependencies_.capture->requestKeyFrame();
}

void CompanionStreamService::attachVideoRoute(const SessionPointer& session) {
  CompanionVideoRoute::DeliveryObserver observer;
  // Decided at the moment of attaching: a policy added later would get no observer until the route
  // is attached again.
  if (session->stream.adaptiveVideoPolicy_) {
    std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
    base::Executor& main = host_.mainExecutor();
    observer = [this, weak, &main](const base::Uuid& sessionID) {
      // Evaluation is moved to the main executor, where the session's stream state belongs, and
      // the id is copied because the reference may end with this call.
      main.post([this, weak, sessionID] {
        if (auto host = weak.lock()) evaluateAdaptiveVideo(sessionID);
      });
    };
  }
  videoRoute_->attach(session, session->stream.framesPerSecond_, std::move(observer));
}

}  // namespace tandrel::runtime
