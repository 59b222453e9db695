#include "support/capture_pipeline_rig.h"

#include <gtest/gtest.h>

#include "support/polling.h"

namespace tandrel::testing {

CapturePipelineRig::CapturePipelineRig(const std::string& displayName,
                                       std::shared_ptr<capture::H264EncoderBackend> backend,
                                       std::shared_ptr<capture::DisplaySource> displays)
    : ownsDisplays_(displays == nullptr) {
  auto stack = X11CaptureStack::create(displayName, *main_, std::move(backend), std::move(displays));
  if (!stack) {
    failure_ = stack.error();
    return;
  }
  stack_ = std::move(stack).value();
  pipeline_ = stack_->pipeline();
  onMain([this](capture::ScreenCapturePipeline& pipeline) {
    pipeline.setFailureHandler([this](const std::string& text) {
      std::lock_guard guard(mutex_);
      failures_.push_back(text);
      changed_.notify_all();
    });
    pipeline.setEncodedFrameHandler([this](capture::H264EncodedFrame frame, capture::H264Encoder::Done done) {
      {
        // Notified under the lock, which the destructor takes last: the
        // delivery thread is detached, so only the lock orders its last
        // notification before the condition variable dies.
        std::lock_guard guard(mutex_);
        if (observer_) observer_(frame);
        ++frameCount_;
        if (keepsFrames) frames_.push_back(std::move(frame));
        changed_.notify_all();
      }
      done();
    });
    return 0;
  });
}

CapturePipelineRig::~CapturePipelineRig() {
  if (!pipeline_) return;
  stop();
  onMain([](capture::ScreenCapturePipeline& pipeline) {
    pipeline.setEncodedFrameHandler(nullptr);
    pipeline.setFailureHandler(nullptr);
    return 0;
  });
  // Made here, the display source has no owner beyond the stack: once the
  // stack is gone its watcher must be too, before the X server it reads.
  const std::weak_ptr<capture::DisplaySource> displays =
      ownsDisplays_ ? stack_->displays() : std::shared_ptr<capture::DisplaySource>();
  // Released on the main executor, where its completions would run.
  auto task = std::make_shared<std::promise<void>>();
  main_->post([this, task] {
    pipeline_.reset();
    stack_.reset();
    task->set_value();
  });
  task->get_future().wait();
  // A stream whose last holder was its own capture thread (a frame being
  // handed over as it was dropped) lets that thread end on its own, and
  // the display source goes with it.
  EXPECT_TRUE(
      eventually([&] { return displays.expired(); }, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)))
      << "the display source outlived its capture stack";
  // Once held, the delivery thread's last notification is over.
  std::lock_guard guard(mutex_);
}

std::optional<capture::ScreenCapturePipeline::Result> CapturePipelineRig::start(
    capture::ScreenCaptureResumeConfiguration request) {
  auto result = std::make_shared<std::promise<capture::ScreenCapturePipeline::Result>>();
  auto future = result->get_future();
  onMain([request, result](capture::ScreenCapturePipeline& pipeline) {
    pipeline.start(request, [result](capture::ScreenCapturePipeline::Result outcome) { result->set_value(outcome); });
    return 0;
  });
  if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void CapturePipelineRig::stop() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  onMain([done](capture::ScreenCapturePipeline& pipeline) {
    pipeline.stop([done] { done->set_value(); });
    return 0;
  });
  future.wait_for(kWait);
}

capture::ScreenCapturePipelineState CapturePipelineRig::state() {
  return onMain([](capture::ScreenCapturePipeline& pipeline) { return pipeline.state().value(); });
}

void CapturePipelineRig::setFrameObserver(std::function<void(const capture::H264EncodedFrame&)> observer) {
  std::lock_guard guard(mutex_);
  observer_ = std::move(observer);
}

std::vector<capture::H264EncodedFrame> CapturePipelineRig::frames() {
  std::lock_guard guard(mutex_);
  return frames_;
}

std::size_t CapturePipelineRig::frameCount() {
  std::lock_guard guard(mutex_);
  return frameCount_;
}

void CapturePipelineRig::clearFrames() {
  std::lock_guard guard(mutex_);
  frames_.clear();
  frameCount_ = 0;
}

std::vector<std::string> CapturePipelineRig::failures() {
  std::lock_guard guard(mutex_);
  return failures_;
}

bool CapturePipelineRig::waitUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

std::string annexBStream(const std::vector<capture::H264EncodedFrame>& frames) {
  static const char kStartCode[] = {0, 0, 0, 1};
  std::string stream;
  for (const auto& frame : frames) {
    if (frame.isKeyFrame) {
      for (const auto& set : frame.parameterSets) {
        stream.append(kStartCode, 4);
        stream.append(reinterpret_cast<const char*>(set.data()), set.size());
      }
    }
    const auto& payload = frame.avccPayload;
    for (std::size_t at = 0; at + 4 <= payload.size();) {
      const std::size_t length = (std::size_t{payload[at]} << 24) | (std::size_t{payload[at + 1]} << 16) |
                                 (std::size_t{payload[at + 2]} << 8) | payload[at + 3];
      at += 4;
      if (at + length > payload.size()) break;
      stream.append(kStartCode, 4);
      stream.append(reinterpret_cast<const char*>(payload.data() + at), length);
      at += length;
    }
  }
  return stream;
}

}  // namespace tandrel::testing
