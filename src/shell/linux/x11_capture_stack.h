#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/executor.h"
#include "base/expected.h"
#include "capture/dedicated_thread_executor.h"
#include "capture/display_source.h"
#include "capture/h264_encoder_backend.h"
#include "capture/screen_capture_pipeline.h"

namespace tandrel::app {

// The real capture pipeline of an X display as the companion composes it:
// the RandR display source, the X11 capture source and display power, and
// the x264 encoder with its delivery, supervision and engine queues on
// threads of their own. `mainExecutor` (the runtime's, when a runtime uses
// it) must outlive the stack; stop the pipeline on it before either goes.
class X11CaptureStack {
 public:
  // `backend`: none for x264. `displays`: none for the X11 display source.
  static base::Expected<std::unique_ptr<X11CaptureStack>, std::string> create(
      const std::string& displayName, base::Executor& mainExecutor,
      std::shared_ptr<capture::H264EncoderBackend> backend = nullptr,
      std::shared_ptr<capture::DisplaySource> displays = nullptr);
  X11CaptureStack(const X11CaptureStack&) = delete;
  X11CaptureStack& operator=(const X11CaptureStack&) = delete;
  ~X11CaptureStack();

  const std::shared_ptr<capture::ScreenCapturePipeline>& pipeline() const { return pipeline_; }
  const std::shared_ptr<capture::DisplaySource>& displays() const { return displays_; }

 private:
  static constexpr std::chrono::seconds kControlDrainLimit{2};

  X11CaptureStack() = default;

  capture::DedicatedThreadExecutor utility_;
  capture::DedicatedThreadExecutor delivery_;
  capture::DedicatedThreadExecutor supervision_;
  // The capture source's starts, stops and listings.
  const std::shared_ptr<capture::DedicatedThreadExecutor> control_ =
      std::make_shared<capture::DedicatedThreadExecutor>();
  std::shared_ptr<capture::DisplaySource> displays_;
  std::shared_ptr<capture::H264Encoder> encoder_;
  std::shared_ptr<capture::ScreenCapturePipeline> pipeline_;
};

}  // namespace tandrel::app
