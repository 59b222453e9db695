// Capture restarts for the curtain and the display choice: the owner's video
// paused, capture started again with its settings, and the video let through
// again or the stream given up, before the asking service's own steps.

#include <utility>

#include "base/queue_check.h"
#include "runtime/companion_stream_service.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {

void CompanionStreamService::restartCapture(const SessionPointer& owner, std::optional<std::uint32_t> displayID,
                                            const SessionPointer& requester, RestartSteps steps) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  auto& stream = owner->stream;
  stream.adaptiveReconfigurationGate_.isInFlight = false;
  const std::uint64_t generation = streamOperations_.advance();
  pauseVideo(*owner);
  owner->outbound->discardPendingVideo();

  ScreenCaptureStartRequest start{displayID, stream.framesPerSecond_.value_or(kRestartFramesPerSecond),
                                  stream.bitrate_.value_or(kRestartBitrate), stream.maximumVideoWidth_,
                                  stream.maximumVideoHeight_};
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakOwner = owner;
  std::weak_ptr<Session> weakRequester = requester;
  dependencies_.capture->start(start, [this, weakHost, weakOwner, weakRequester, generation,
                                       steps = std::move(steps)](std::optional<ScreenCaptureFailure> failure) {
    auto host = weakHost.lock();
    auto asking = weakRequester.lock();
    if (!host || !asking || streamOperations_.current != generation) return;
    auto live = weakOwner.lock();
    if (failure) {
      if (!host->isCurrent(*asking)) return;
      if (live) {
        releaseStreamAndInput(*live);
        resetStreamingState(*live);
      }
      if (steps.didFail) steps.didFail(*failure);
      return;
    }
    if (!live || !isStreamOwner(*live) || (steps.isStillWanted && !steps.isStillWanted())) return;
    resumeVideo(live);
    if (steps.didRestart) steps.didRestart();
  });
}

}  // namespace tandrel::runtime
