/*
 * The fixture wires a real capture pipeline to fake parts and gathers what it hands out: encoded
 * frames in one list, failure texts in another. All executors come from the harness's scheduler,
 * so nothing runs until a test calls runUntilIdle or advance, and time moves only when told to.
 * The helpers start, reconfigure and stop issue a call and then drain the queues.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/screen_capture_pipeline.h"
#include "fakes/capture/encoder_harness.h"
#include "fakes/capture/fake_screen_capture_source.h"

namespace tandrel::testing {

inline capture::CaptureDisplayDescriptor testDisplay(std::uint32_t id, std::int64_t width, std::int64_t height,
                                                     bool isMain) {
  return {id, "Display " + std::to_string(id), width, height, isMain, 0, 0};
}

// A pipeline on the fake source, power and encoder backend, with every
// queue on one virtual clock.
class PipelineFixture : public ::testing::Test {
 public:
  using Result = capture::ScreenCapturePipeline::Result;

  // The body runs after the member initialisers below, so every fake exists by now. Display 11 is
  // the main one and is listed first; 22 is there for tests that ask for a particular display.
  explicit PipelineFixture(capture::ScreenCaptureRecoveryCoordinator::Settings recovery = {}) {
    source->content.displays = {testDisplay(11, 1920, 1080, true), testDisplay(22, 1280, 1024, false)};
    pipeline = capture::ScreenCapturePipeline::create({
        .encoder = harness.encoder,
        .appliedInputTracker = tracker,
        .source = source,
        .power = power,
        .mainExecutor = main,
        .utilityQueue = utility,
        .recovery = recovery,
    });
    pipeline->setFailureHandler([this](const std::string& text) { failures.push_back(text); });
    pipeline->setEncodedFrameHandler([this](capture::H264EncodedFrame frame, capture::H264Encoder::Done done) {
      frames.push_back(std::move(frame));
      // The frame is acknowledged at once, so the encoder is never kept waiting by a slow
      // receiver.
      done();
    });
  }

  void runUntilIdle() { harness.scheduler.runUntilIdle(); }
  void advance(std::chrono::nanoseconds by) { harness.scheduler.advance(by); }

  // Starts and runs until idle; the result if it came.
  std::optional<Result> start(capture::ScreenCaptureResumeConfiguration request = {std::nullopt, 30, 2'000'000,
                                                                                   std::nullopt, std::nullopt}) {
    // The callback shares ownership of the slot, because a held fetch can make it run after this
    // function has returned. An empty return value means no result has come yet.
    auto result = std::make_shared<std::optional<Result>>();
    pipeline->start(request, [result](Result outcome) { *result = outcome; });
    runUntilIdle();
    return *result;
  }
  std::optional<Result> reconfigure(std::int64_t fps, std::optional<std::int64_t> maxWidth = std::nullopt,
                                    std::optional<std::int64_t> maxHeight = std::nullopt) {
    auto result = std::make_shared<std::optional<Result>>();
    pipeline->reconfigureInPlace(fps, 2'000'000, maxWidth, maxHeight,
                                 [result](Result outcome) { *result = outcome; });
    runUntilIdle();
    return *result;
  }
  void stop() {
    pipeline->stop(nullptr);
    runUntilIdle();
  }

  const capture::ScreenCapturePipelineState& state() const { return pipeline->state().value(); }
  bool isCapturing() const { return std::holds_alternative<capture::ScreenCapturePipelineCapturing>(state()); }
  std::string failedText() const {
    const auto* failed = std::get_if<capture::ScreenCapturePipelineFailed>(&state());
    // A placeholder text rather than a null pointer, so a failed comparison prints something
    // readable.
    return failed ? failed->message : std::string("(not failed)");
  }
  // The count is read under the encoder's lock. It is a running total, so tests compare it before
  // and after a step.
  std::int64_t submittedFrames() {
    std::lock_guard guard(harness.encoder->lock());
    return harness.encoder->statisticsSnapshot().submittedFrameCount;
  }

  // This must stay the first member: the executors below are made by its scheduler, and it has to
  // outlive all that refers to them.
  EncoderHarness harness;
  base::ManualExecutor& main = harness.scheduler.makeExecutor();
  base::ManualExecutor::Scope onMain{main};  // the test body calls as the runtime would
  base::ManualExecutor& utility = harness.scheduler.makeExecutor();
  std::shared_ptr<FakeScreenCaptureSource> source = std::make_shared<FakeScreenCaptureSource>();
  std::shared_ptr<FakeDisplayPower> power = std::make_shared<FakeDisplayPower>();
  // Inputs recorded without a time are stamped from the virtual clock, the same one tests use for
  // frame times, so the two can be compared.
  std::shared_ptr<capture::CompanionAppliedInputFrameTracker> tracker =
      std::make_shared<capture::CompanionAppliedInputFrameTracker>(
          [this] { return capture::MediaTime::fromNanoseconds(harness.scheduler.now()); });
  std::shared_ptr<capture::ScreenCapturePipeline> pipeline;
  std::vector<std::string> failures;
  std::vector<capture::H264EncodedFrame> frames;
};

}  // namespace tandrel::testing
