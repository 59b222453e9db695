// Adaptive video: after each sent frame the policy looks at the encoder's
// congestion and the device's reports, and capture is reconfigured in
// place when the tier's settings differ from what it runs with.

#include <string>
#include <utility>

#include "base/queue_check.h"
#include "runtime/companion_runtime_error.h"
#include "runtime/companion_stream_service.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {

// Looks the session up by ID and tests ownership afresh, so a call for a session that is gone, has
// lost the lease or is no longer streaming changes nothing. The policy's profile is the target;
// the stream's own fields tell what capture was last set to.
void CompanionStreamService::evaluateAdaptiveVideo(const base::Uuid& sessionID) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (!std::holds_alternative<ScreenCapturePipelineCapturing>(*dependencies_.capture->state())) return;
  auto session = host_.sessionFor(sessionID);
  if (!session || !streamLease_.isOwnedBy(sessionID) || !session->stream.isStreaming()) return;
  auto& stream = session->stream;
  // Returning before observe() keeps a second tier decision from being made here while the
  // settings of an earlier one are still being applied.
  if (stream.adaptiveReconfigurationGate_.isInFlight || !stream.adaptiveVideoPolicy_) return;

  const std::int64_t replaced = dependencies_.capture->replacedPendingFrameCount();
  const auto changedTier = stream.adaptiveVideoPolicy_->observe(replaced, stream.latestVideoNetworkSample_);
  const CompanionAdaptiveVideoProfile profile = stream.adaptiveVideoPolicy_->profile();
  // The settings are compared as well as the tier, because setVideoTierCap can move the policy
  // before observe() is asked. With 30 frames and a bitrate of 8000000 running and a profile of 30
  // and 4000000, the bitrate alone leads to a reconfiguration. An unset field also counts as
  // different from a set one.
  if (!changedTier && stream.framesPerSecond_ == profile.framesPerSecond && stream.bitrate_ == profile.bitrate &&
      stream.maximumVideoWidth_ == profile.maximumWidth && stream.maximumVideoHeight_ == profile.maximumHeight) {
    return;
  }
  reconfigureVideo(session, profile);
}

void CompanionStreamService::reconfigureVideo(const SessionPointer& session,
                                              const CompanionAdaptiveVideoProfile& profile) {
  if (!streamLease_.isOwnedBy(session->id) || session->stream.adaptiveReconfigurationGate_.isInFlight) return;
  // Closed before the task is posted, so evaluations that come before it runs turn back instead of
  // advancing the generation and outdating it.
  session->stream.adaptiveReconfigurationGate_.isInFlight = true;
  const std::uint64_t generation = streamOperations_.advance();

  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  host_.mainExecutor().post([this, weak, weakSession, generation, profile] {
    auto host = weak.lock();
    auto live = weakSession.lock();
    // If advance() gave 5 and restartCapture has since made it 6, this task leaves capture alone.
    // The gate is not reopened here; restartCapture does that itself.
    if (!host || !live || streamOperations_.current != generation || !isStreamOwner(*live)) return;
    // Capture may have stopped since the post. No completion will follow, so the gate is reopened
    // here.
    if (!std::holds_alternative<ScreenCapturePipelineCapturing>(*dependencies_.capture->state())) {
      live->stream.adaptiveReconfigurationGate_.isInFlight = false;
      return;
    }
    pauseVideo(*live);
    applyProfile(*live, profile.framesPerSecond, profile.bitrate, profile.maximumWidth, profile.maximumHeight);
    // Video still queued belongs to the old settings. It is dropped after the pause and before
    // capture changes.
    live->outbound->discardPendingVideo();
    ScreenCaptureReconfiguration configuration{profile.framesPerSecond, profile.bitrate, profile.maximumWidth,
                                               profile.maximumHeight};
    dependencies_.capture->reconfigureInPlace(
        configuration, [this, weak, live, generation](std::optional<ScreenCaptureFailure> failure) {
          auto alive = weak.lock();
          if (!alive || streamOperations_.current != generation) return;
          // A failure ends the whole session, not just the stream: lease, held input and streaming
          // state are given up before failSession.
          if (failure) {
            if (!alive->isCurrent(*live)) return;
            releaseStreamAndInput(*live);
            resetStreamingState(*live);
            alive->failSession(live, "Unable to adapt video: " + failure->description);
            return;
          }
          if (!isStreamOwner(*live)) return;
          live->stream.adaptiveReconfigurationGate_.isInFlight = false;
          // The next key frame brings the new format.
          resumeVideo(live);
        });
  });
}

void CompanionStreamService::setVideoTierCap(const protocol::CompanionVideoTierCapCommand& command,
                                             const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  auto& stream = session->stream;
  if (!streamLease_.isOwnedBy(session->id) || !stream.isStreaming() || !stream.adaptiveVideoPolicy_) {
    host_.acknowledge(command.requestID, CompanionRuntimeError::notAdaptiveStream().errorDescription(), session);
    return;
  }
  const bool lowered = stream.adaptiveVideoPolicy_->setMaximumTier(adaptiveVideoTier(command.maximumTier));
  if (command.networkSample) {
    auto sample = sanitizedVideoNetworkSample(*command.networkSample);
    // Only a higher sequence replaces the stored sample: with 7 stored, 6 and 7 are ignored and 8
    // is taken.
    if (!stream.latestVideoNetworkSample_ ||
        stream.latestVideoNetworkSample_->sampleSequence < sample.sampleSequence) {
      stream.latestVideoNetworkSample_ = std::move(sample);
    }
  }
  host_.acknowledge(command.requestID, std::nullopt, session);
  if (lowered || command.networkSample) evaluateAdaptiveVideo(session->id);
}

}  // namespace tandrel::runtime
