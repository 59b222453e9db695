#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/manual_executor.h"
#include "capture/h264_encoder.h"
#include "fakes/capture/fake_h264_encoder_backend.h"

namespace tandrel::testing {

// Collects log lines while alive.
class CapturedLog final : public base::LogSink {
 public:
  void write(base::LogLevel level, std::string_view category, std::string_view message) override {
    std::lock_guard guard(mutex_);
    if (category == "encoder") lines_.push_back({level, std::string(message)});
  }
  bool contains(base::LogLevel level, const std::string& message) const {
    std::lock_guard guard(mutex_);
    for (const auto& line : lines_) {
      if (line.first == level && line.second == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<base::LogLevel, std::string>> lines_;
};

// An encoder on the fake backend with every queue on one virtual clock.
class EncoderHarness {
 public:
  EncoderHarness();
  ~EncoderHarness();

  // Configures and runs until idle; the result, if it has come.
  std::optional<capture::H264Encoder::ConfigureResult> configure(std::int64_t width = 640,
                                                                 std::int64_t height = 360,
                                                                 std::int64_t fps = 30);
  // Starts configure without running anything; the result lands in result.
  void startConfigure(std::optional<capture::H264Encoder::ConfigureResult>& result,
                      std::int64_t width = 640);

  // Submits one frame under the lock and encodes outside it; runs until idle.
  base::Expected<void, capture::H264EncoderError> submit(
      std::int64_t presentationTimeValue,
      std::optional<protocol::CompanionRequestID> requestID = std::nullopt);
  capture::H264EncoderStatistics statistics();
  bool keyFrameRequested();

  void advance(std::chrono::nanoseconds by) { scheduler.advance(by); }
  void runUntilIdle() { scheduler.runUntilIdle(); }

  base::ManualScheduler scheduler;
  base::ManualExecutor& delivery;
  base::ManualExecutor& supervision;
  std::shared_ptr<FakeH264EncoderBackend> backend = std::make_shared<FakeH264EncoderBackend>();
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  std::shared_ptr<base::LogSink> previousSink;

  bool callsDone = true;  // the frame handler calls done at once
  std::vector<capture::H264EncodedFrame> frames;
  std::vector<capture::H264Encoder::Done> heldDones;
  std::vector<capture::H264EncoderError> failures;
  std::shared_ptr<capture::H264Encoder> encoder;
};

}  // namespace tandrel::testing
