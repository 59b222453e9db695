#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/dedicated_thread_executor.h"
#include "capture/display_source.h"
#include "capture/screen_capture_pipeline.h"
#include "support/x11_capture_stack.h"

namespace tandrel::testing {

// The real capture pipeline on an X display: the RandR display source, the
// X11 capture source and power, and the x264 encoder, each queue on a
// thread of its own. Collects encoded frames and failure reports. Waits are
// bounded (20 s) so a loaded machine only makes them slower.
class CapturePipelineRig {
 public:
  static constexpr std::chrono::seconds kWait{20};

  // `backend`: none for x264 as the app uses it. `displays`: none for the
  // X11 display source of `displayName`.
  explicit CapturePipelineRig(const std::string& displayName,
                              std::shared_ptr<capture::H264EncoderBackend> backend = nullptr,
                              std::shared_ptr<capture::DisplaySource> displays = nullptr);
  CapturePipelineRig(const CapturePipelineRig&) = delete;
  CapturePipelineRig& operator=(const CapturePipelineRig&) = delete;
  ~CapturePipelineRig();

  bool ok() const { return pipeline_ != nullptr; }
  const std::string& failure() const { return failure_; }

  // The pipeline's main executor, where its state is published.
  base::Executor& mainExecutor() { return *main_; }

  // Runs `work` on the pipeline's main executor and waits for it.
  template <class Work>
  auto onMain(Work work) -> decltype(work(std::declval<capture::ScreenCapturePipeline&>())) {
    using Value = decltype(work(std::declval<capture::ScreenCapturePipeline&>()));
    auto task = std::make_shared<std::packaged_task<Value()>>([this, work] { return work(*pipeline_); });
    auto result = task->get_future();
    main_->post([task] { (*task)(); });
    return result.get();
  }

  // Starts and waits for the result; none when it did not come in time.
  std::optional<capture::ScreenCapturePipeline::Result> start(capture::ScreenCaptureResumeConfiguration request);
  void stop();
  capture::ScreenCapturePipelineState state();

  // Called on the delivery queue for each frame, before it is kept.
  void setFrameObserver(std::function<void(const capture::H264EncodedFrame&)> observer);
  bool keepsFrames = true;

  std::vector<capture::H264EncodedFrame> frames();
  std::size_t frameCount();
  void clearFrames();
  std::vector<std::string> failures();
  // Waits until `done` holds, checking after every frame and failure and
  // every 50 ms.
  bool waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit = kWait);

 private:
  std::string failure_;
  const bool ownsDisplays_;
  std::shared_ptr<capture::DedicatedThreadExecutor> main_ = std::make_shared<capture::DedicatedThreadExecutor>();
  std::unique_ptr<X11CaptureStack> stack_;
  std::shared_ptr<capture::ScreenCapturePipeline> pipeline_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<capture::H264EncodedFrame> frames_;  // guarded by mutex_
  std::size_t frameCount_ = 0;                     // guarded by mutex_
  std::vector<std::string> failures_;              // guarded by mutex_
  std::function<void(const capture::H264EncodedFrame&)> observer_;  // guarded by mutex_
};

// The frames as an Annex B stream (start codes, parameter sets before each
// key frame), the form ffmpeg reads with -f h264.
std::string annexBStream(const std::vector<capture::H264EncodedFrame>& frames);

}  // namespace tandrel::testing
