#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "protocol/companion_request_id.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_adaptive_video_policy.h"
#include "runtime/companion_capture_lifecycle_generation.h"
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
// giving it up, key frames and receipts, adaptive video, and the video
// route that carries the encoder's frames to the owner.
//
// Every capture operation, here and in the services that restart capture
// (curtain, display selection) or stop it (the runtime's stop), advances
// the one `streamOperations` generation; a capture result counts only while
// the generation it started with is still current.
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
  // Stopping: the lease idle and the video route detached.
  void returnStreamToRest();
  void releaseStreamAndInput(Session& session);
  void resetStreamingState(Session& session);

  // After a capture start for the stream owner: ends the stream and tells the
  // device why, or routes the frames and acknowledges.
  void failStreamStart(const SessionPointer& session, const protocol::CompanionRequestID& requestID,
                       const ScreenCaptureFailure& failure);
  void beginStreaming(const SessionPointer& session, const protocol::CompanionRequestID& requestID);
  void attachVideoRoute(const SessionPointer& session);

  bool isStreamOwner(const Session& session) const;
  void acknowledge(const protocol::CompanionRequestID& requestID, std::optional<std::string> errorMessage,
                   const SessionPointer& session);
  static std::string captureErrorMessage(const ScreenCaptureFailure& failure);

  // Who holds the video stream; anything but idle counts as a device
  // holding it.
  const CompanionStreamLease& streamLease() const { return streamLease_; }
  CompanionCaptureLifecycleGeneration& streamOperations() { return streamOperations_; }
  CompanionVideoRoute& videoRoute() { return *videoRoute_; }

 private:
  CompanionStreamConfiguration currentStreamConfiguration() const;
  void runStartTask(const SessionPointer& session, std::uint64_t generation,
                    const protocol::CompanionStreamRequest& request, const CompanionStreamProfile& profile);
  void captureDidFail(const std::string& message);
  bool canTakeOverStream(const base::Uuid& holder, const Session& session) const;
  void evaluateAdaptiveVideo(const base::Uuid& sessionID);
  void reconfigureVideo(const SessionPointer& session, const CompanionAdaptiveVideoProfile& profile);

  CompanionSessionHost& host_;
  Dependencies dependencies_;
  CompanionInputService& input_;
  CompanionCaptureLifecycleGeneration streamOperations_;
  CompanionStreamLease streamLease_;
  std::shared_ptr<CompanionVideoRoute> videoRoute_;  // shared with the encoder's frame handler
};

}  // namespace tandrel::runtime
