#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/expected.h"
#include "base/log.h"
#include "base/published.h"
#include "capture/capture_output_size.h"
#include "capture/companion_applied_input_frame_tracker.h"
#include "capture/companion_capture_lifecycle_generation.h"
#include "capture/display_power.h"
#include "capture/h264_encoder.h"
#include "capture/screen_capture_display_sleep_assertion.h"
#include "capture/screen_capture_error.h"
#include "capture/screen_capture_output.h"
#include "capture/screen_capture_pipeline_state.h"
#include "capture/screen_capture_recovery_coordinator.h"
#include "capture/screen_capture_source.h"
#include "capture/screen_capture_statistics_accumulator.h"

namespace tandrel::capture {

// Captures one display and feeds its frames to the H.264 encoder. Starts,
// stops and reconfigurations may interleave: each advances or checks the
// lifecycle generation after every wait, so the newest operation wins and
// older ones fail as superseded without touching the state. A capture whose
// source goes away for a while is resumed without telling the runtime; one
// that fails for good is torn down once and reported to the failure handler.
//
// Runs on `mainExecutor`: every public method is called there and every
// completion and handler (except the encoded-frame handler, which runs on
// the encoder's delivery queue) runs there. Shared: waits hold it weakly.
class ScreenCapturePipeline : public std::enable_shared_from_this<ScreenCapturePipeline> {
 public:
  using Result = base::Expected<void, ScreenCaptureError>;
  using ResultCompletion = std::function<void(Result)>;
  using Completion = std::function<void()>;
  using DisplaysCompletion =
      std::function<void(base::Expected<std::vector<CaptureDisplayDescriptor>, ScreenCaptureError>)>;
  using EncodedFrameHandler = std::function<void(H264EncodedFrame frame, H264Encoder::Done done)>;
  using FailureHandler = std::function<void(const std::string& text)>;

  struct Dependencies {
    std::shared_ptr<H264Encoder> encoder;
    std::shared_ptr<CompanionAppliedInputFrameTracker> appliedInputTracker;
    std::shared_ptr<ScreenCaptureSource> source;
    std::shared_ptr<DisplayPower> power;
    base::Executor& mainExecutor;  // outlives the pipeline
    base::Executor& utilityQueue;  // statistics; outlives the pipeline
    ScreenCaptureRecoveryCoordinator::Settings recovery{};
    std::chrono::nanoseconds contentRetryPause = std::chrono::milliseconds(500);
  };

  static constexpr int kContentFetchAttempts = 6;

  static std::shared_ptr<ScreenCapturePipeline> create(Dependencies dependencies);
  ScreenCapturePipeline(const ScreenCapturePipeline&) = delete;
  ScreenCapturePipeline& operator=(const ScreenCapturePipeline&) = delete;
  ~ScreenCapturePipeline();

  // Cancels a recovery, then replaces any capture with one of the requested
  // display; completes once frames flow, or with the failure.
  void start(ScreenCaptureResumeConfiguration request, ResultCompletion completion);
  // Ends any capture and recovery; state idle (or failed when the stream's
  // stop fails). `completion` runs once the stream has stopped.
  void stop(Completion completion);
  // New rate, bitrate and size cap for the running capture, same stream.
  void reconfigureInPlace(std::int64_t framesPerSecond, std::int64_t bitrate,
                          std::optional<std::int64_t> maximumWidth, std::optional<std::int64_t> maximumHeight,
                          ResultCompletion completion);
  // The displays that can be captured now, once and without retry.
  void availableDisplays(DisplaysCompletion completion);

  // Any thread. `appliedAt` is on the uptime clock of the samples.
  void recordAppliedInput(const protocol::CompanionRequestID& requestID, std::chrono::nanoseconds appliedAt);
  void setEncodedFrameHandler(EncodedFrameHandler handler);

  void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }
  void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) { excludedWindowIDs_ = std::move(windowIDs); }

  const base::Published<ScreenCapturePipelineState>& state() const { return state_; }
  const base::Published<std::int64_t>& encodedFrameCount() const { return encodedFrameCount_; }
  const base::Published<std::int64_t>& encodedByteCount() const { return encodedByteCount_; }
  H264Encoder& encoder() const { return *encoder_; }
  // What a recovery would resume; none when no capture runs.
  const std::optional<ScreenCaptureResumeConfiguration>& captureConfiguration() const {
    return captureConfiguration_;
  }
  bool isRecovering() const { return recovery_->isRecovering(); }

 private:
  struct StartAttempt;

  explicit ScreenCapturePipeline(Dependencies dependencies);
  void install();

  // Runs work on the main executor while the pipeline exists; safe to keep
  // in completions that outlive the pipeline.
  struct MainHop {
    std::weak_ptr<ScreenCapturePipeline> pipeline;
    base::Executor* executor;
    template <class Work>
    void operator()(Work work) const {
      executor->post([pipeline = pipeline, work = std::move(work)]() mutable {
        if (auto self = pipeline.lock()) work(*self);
      });
    }
  };
  MainHop mainHop() { return {weak_from_this(), &mainExecutor_}; }

  // Start (screen_capture_pipeline.cc).
  void startSequence(ScreenCaptureResumeConfiguration request, ResultCompletion completion);
  void afterOldStreamStopped(std::shared_ptr<StartAttempt> attempt);
  void fetchShareableContent(std::shared_ptr<StartAttempt> attempt);
  void afterContentFetched(std::shared_ptr<StartAttempt> attempt,
                           base::Expected<ShareableContent, CaptureSourceError> content);
  void afterEncoderConfigured(std::shared_ptr<StartAttempt> attempt, Result result);
  void afterStreamStarted(std::shared_ptr<StartAttempt> attempt, Result result);
  void failStart(std::shared_ptr<StartAttempt> attempt, ScreenCaptureError error);
  void configureEncoder(ScreenCaptureVideoDimensions size, std::int64_t bitrate, std::int64_t framesPerSecond,
                        ResultCompletion completion);
  // Takes the stream out of the pipeline and halts encoding; the caller
  // stops the stream it gets back (none when nothing ran).
  std::shared_ptr<ScreenCaptureStream> detachStream();
  void wakeDisplayIfAsleep(std::optional<std::uint32_t> displayID);
  void releaseDisplayAssertions();

  // Running capture (screen_capture_pipeline_recovery.cc).
  void handleEncoderFailure(H264EncoderError error, std::uint64_t generation);
  void handleStreamFailure(std::shared_ptr<ScreenCaptureStream> stream, ScreenCaptureError error);
  void handleStreamStop(const std::shared_ptr<ScreenCaptureStream>& stream, ScreenCaptureError error);
  void fail(std::string message, std::uint64_t generation, Completion completion = nullptr);
  void beginRecovery(ScreenCaptureResumeConfiguration configuration, ScreenCaptureError cause);
  void didResumeCapture();
  void recoveryFailed(const ScreenCaptureError& error);

  // Encoded frames (delivery queue).
  void handleEncodedFrame(H264EncodedFrame frame, H264Encoder::Done done);
  void publishCounts(std::int64_t frames, std::int64_t bytes);

  const std::shared_ptr<H264Encoder> encoder_;
  const std::shared_ptr<CompanionAppliedInputFrameTracker> appliedInputTracker_;
  const std::shared_ptr<ScreenCaptureSource> source_;
  const std::shared_ptr<DisplayPower> power_;
  base::Executor& mainExecutor_;
  const std::chrono::nanoseconds contentRetryPause_;
  const base::Logger logger_{"capture-recovery"};

  std::uint32_t displayWakeAssertion_ = 0;  // 0: none
  ScreenCaptureDisplaySleepAssertion displaySleepAssertion_;
  base::Published<ScreenCapturePipelineState> state_{ScreenCapturePipelineIdle{}};
  base::Published<std::int64_t> encodedFrameCount_{0};
  base::Published<std::int64_t> encodedByteCount_{0};
  const std::shared_ptr<ScreenCaptureOutput> output_;
  const std::shared_ptr<ScreenCaptureStatisticsAccumulator> statisticsAccumulator_;
  std::mutex relayMutex_;
  EncodedFrameHandler relayHandler_;  // guarded by relayMutex_
  std::shared_ptr<ScreenCaptureStream> stream_;
  FailureHandler failureHandler_;
  std::set<std::uint32_t> excludedWindowIDs_;
  bool didBeginShutdown_ = false;  // the failure gate: one teardown per start
  CompanionCaptureLifecycleGeneration lifecycleGeneration_;
  std::optional<std::uint64_t> activeStreamGeneration_;
  std::optional<ScreenCaptureResumeConfiguration> captureConfiguration_;
  const std::shared_ptr<ScreenCaptureRecoveryCoordinator> recovery_;
};

}  // namespace tandrel::capture
