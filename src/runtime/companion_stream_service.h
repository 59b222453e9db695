#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "capture/companion_capture_lifecycle_generation.h"
#include "protocol/companion_request_id.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_adaptive_video_policy.h"
#include "runtime/companion_configuration_reader.h"
#include "runtime/companion_input_service.h"
#include "runtime/companion_session_host.h"
#include "runtime/companion_stream_activity_store.h"
#include "runtime/companion_stream_lease.h"
#include "runtime/companion_stream_profile.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::runtime {

class CompanionVideoRoute;

// The one video stream: who holds it (the lease), starting, stopping and
// giving it up, key frames and receipts, adaptive video, capture restarts
// for the curtain and the display choice, and the video route that carries
// the encoder's frames to the owner.
//
// The only writer of what is the stream's: the lease, a session's
// `isStreaming` and capture settings, the video route and the one
// `streamOperations` generation. Every capture operation advances that
// generation; a capture result counts only while the generation it started
// with is still current.
class CompanionStreamService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;

  struct Dependencies {
    std::shared_ptr<ScreenCapturePipeline> capture;  // not null
    std::shared_ptr<CompanionConfigurationReader> configurationStore;
    std::shared_ptr<CompanionStreamActivityStore> streamActivity;
    const base::WallClock* wallClock = nullptr;  // must outlive the service
    std::shared_ptr<base::Executor> routeQueue;  // the video route's flight window
  };

  // What a capture restart leaves to the service that asked for it.
  struct RestartSteps {
    // Asked once capture runs again, before streaming is set again; false
    // leaves the stream paused for a newer request to settle.
    std::function<bool()> isStillWanted;
    // After the video is routed again and a key frame asked for.
    std::function<void()> didRestart;
    // After the owner gave the stream and its held input up.
    std::function<void(const ScreenCaptureFailure&)> didFail;
  };

  // Capture settings a restart uses where the owner has none.
  static constexpr std::int64_t kRestartFramesPerSecond = 30;
  static constexpr std::int64_t kRestartBitrate = 8'000'000;

  CompanionStreamService(CompanionSessionHost& host, Dependencies dependencies, CompanionInputService& input);
  CompanionStreamService(const CompanionStreamService&) = delete;
  CompanionStreamService& operator=(const CompanionStreamService&) = delete;

  // The encoder's frames go to the video route and capture failures end the
  // owner's stream.
  void installCaptureHandlers();
  void removeCaptureHandlers();

  void startStream(const protocol::CompanionStreamRequest& request, const SessionPointer& session);
  void stopStream(const protocol::CompanionRequestID& requestID, const SessionPointer& session);
  void requestKeyFrame(const protocol::CompanionRequestID& requestID, const SessionPointer& session);
  void recordFrameReceipt(const protocol::CompanionVideoFrameReceipt& receipt, const SessionPointer& session);
  void setVideoTierCap(const protocol::CompanionVideoTierCapCommand& command, const SessionPointer& session);

  // Closing a session: the owner's lease given up and capture stopped.
  void releaseStream(Session& session);
  // The runtime stops: the lease idle, the route detached, and capture
  // stopped unless an operation started meanwhile.
  void stop();

  // Starts the owner's capture again on `displayID` with its settings, for
  // `requester` (the owner or another session). The result counts only
  // while no newer stream operation started and the requester lives; a
  // success only while the owner still owns the stream and `steps` still
  // want it, a failure only while the requester is still current.
  void restartCapture(const SessionPointer& owner, std::optional<std::uint32_t> displayID,
                      const SessionPointer& requester, RestartSteps steps);

  // Who holds the video stream; anything but idle counts as a device
  // holding it.
  const CompanionStreamLease& streamLease() const { return streamLease_; }
  // The session registered under an owned lease, or null.
  SessionPointer streamOwner() const;
  static std::string captureErrorMessage(const ScreenCaptureFailure& failure);

 private:
  CompanionStreamConfiguration currentStreamConfiguration() const;
  void runStartTask(const SessionPointer& session, std::uint64_t generation,
                    const protocol::CompanionStreamRequest& request, const CompanionStreamProfile& profile);
  void failStreamStart(const SessionPointer& session, const protocol::CompanionRequestID& requestID,
                       const ScreenCaptureFailure& failure);
  void captureDidFail(const std::string& message);
  bool canTakeOverStream(const base::Uuid& holder, const Session& session) const;
  bool isStreamOwner(const Session& session) const;

  // What capture runs with for `session`, the one place it is set.
  static void applyProfile(Session& session, std::int64_t framesPerSecond, std::int64_t bitrate,
                           std::optional<std::int64_t> maximumWidth, std::optional<std::int64_t> maximumHeight);
  // The session's video held back while capture changes, and let through
  // again with a key frame once it runs.
  void pauseVideo(Session& session);
  void resumeVideo(const SessionPointer& session);
  void attachVideoRoute(const SessionPointer& session);
  void releaseStreamAndInput(Session& session);
  void resetStreamingState(Session& session);

  void evaluateAdaptiveVideo(const base::Uuid& sessionID);
  void reconfigureVideo(const SessionPointer& session, const CompanionAdaptiveVideoProfile& profile);

  CompanionSessionHost& host_;
  Dependencies dependencies_;
  CompanionInputService& input_;
  capture::CompanionCaptureLifecycleGeneration streamOperations_;
  CompanionStreamLease streamLease_;
  std::shared_ptr<CompanionVideoRoute> videoRoute_;  // shared with the encoder's frame handler
};

}  // namespace tandrel::runtime
