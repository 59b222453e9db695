#pragma once

#include <memory>

#include "capture/screen_capture_pipeline.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::runtime {

// The runtime's view of the capture pipeline: the same operations with the
// runtime's records. Runs on the pipeline's main executor.
class CapturePipelineAdapter final : public ScreenCapturePipeline {
 public:
  explicit CapturePipelineAdapter(std::shared_ptr<capture::ScreenCapturePipeline> pipeline);

  // ScreenCapturePipeline interface.
  void start(ScreenCaptureStartRequest request, ResultCompletion completion) override;
  void stop(Completion completion) override;
  void reconfigureInPlace(ScreenCaptureReconfiguration configuration, ResultCompletion completion) override;
  void availableDisplays(DisplaysCompletion completion) override;
  void recordAppliedInput(const protocol::CompanionRequestID& requestID, std::chrono::nanoseconds appliedAt) override;
  const base::Published<ScreenCapturePipelineState>& state() const override;
  void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) override;
  void requestKeyFrame() override;
  std::int64_t replacedPendingFrameCount() const override;
  void setFailureHandler(FailureHandler handler) override;
  void setEncodedFrameHandler(EncodedFrameHandler handler) override;

  // The failure as the runtime reports it.
  static ScreenCaptureFailure failure(const capture::ScreenCaptureError& error);

 private:
  const std::shared_ptr<capture::ScreenCapturePipeline> pipeline_;
};

}  // namespace tandrel::runtime
