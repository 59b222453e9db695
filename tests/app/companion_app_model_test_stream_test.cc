// The local streaming test on the model: refused while a device's session
// controls capture or Screen Recording is missing, and otherwise the
// configured rate and bitrate reach the pipeline, with no display or size.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_model_fixture.h"

namespace tandrel::app {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// SetUp() leaves the model built, listening and with Screen Recording granted, so a test that
// needs another state calls fresh() first and repeats the setup in its own way.
class AppModelTestStreamTest : public AppModelTest {
 protected:
  void SetUp() override { ready(); }
  // Screen Recording granted, listening.
  void ready() {
    platform_->permissionsAsked->screenCaptureGranted = true;
    build();
    listen();
    model_->permissions()->refresh();
  }
  testing::FakeScreenCapturePipeline& pipeline() { return *platform_->neighbours.capture; }

  // A device that owns the stream; with `releasing`, it has given it up
  // and the capture's stop has not finished.
  void deviceTakesTheStream(bool releasing) {
    // The helper returns void because the ASSERT_ macros leave the enclosing function with a plain
    // return.
    startDeviceStream(device_);
    ASSERT_TRUE(model_->secureRuntime()->streamLease().owner().has_value());
    if (!releasing) return;
    // Stops are held before the device sends stopStream, so the stop that follows cannot finish.
    // Without the hold the lease could already be idle when the assertions below look at it.
    pipeline().holdStops(true);
    sendSecure(device_, CompanionSecureMessage::make<Kind::stopStream>(protocol::CompanionRequestID::random()));
    // Releasing is the state between the other two: no device owns the lease, yet it is not idle.
    ASSERT_FALSE(model_->secureRuntime()->streamLease().isIdle());
    ASSERT_FALSE(model_->secureRuntime()->streamLease().owner().has_value()) << "releasing";
  }

  Device device_;
};

TEST_F(AppModelTestStreamTest, BothOperationsAreRefusedWhileADeviceOwnsOrReleasesTheStream) {
  for (const bool releasing : {false, true}) {
    SCOPED_TRACE(releasing ? "releasing" : "owned");
    // SetUp() ran once for the whole test, and the first pass ends with the stream owned, so the
    // second pass needs a new model.
    fresh();
    ready();
    deviceTakesTheStream(releasing);
    // The counts are taken after the device has acted, because its own start, and in the releasing
    // pass its stop, may already be in them.
    const std::size_t starts = pipeline().starts().size();
    const int stops = pipeline().stopCount();

    bool done = false;
    model_->startTestStream([&] { done = true; });
    run();
    EXPECT_TRUE(done);
    EXPECT_EQ(*model_->lastError(), std::string(kRemoteSessionControlsCaptureText));
    // Clearing the text between the two calls proves that stopTestStream() sets the refusal itself
    // and does not just leave the one from the start.
    model_->lastError() = std::nullopt;
    model_->stopTestStream();
    run();
    EXPECT_EQ(*model_->lastError(), std::string(kRemoteSessionControlsCaptureText));
    EXPECT_EQ(pipeline().starts().size(), starts) << "capture untouched";
    EXPECT_EQ(pipeline().stopCount(), stops);
  }
}

TEST_F(AppModelTestStreamTest, StartNeedsScreenRecordingThisProcessCanUse) {
  struct Case {
    const char* name;
    bool awaitsRelaunch;
  };
  for (const Case& c : {Case{"required", false}, Case{"granted only to a new process", true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    platform_->permissionsAsked->screenCaptureGranted = false;
    build();
    listen();
    if (c.awaitsRelaunch) {
      // Set after build(), since the flag lives in the model's own permissions object.
      model_->permissions()->screenRecordingAwaitsRelaunch() = true;
    }
    model_->startTestStream();
    run();
    EXPECT_EQ(*model_->lastError(), std::string(kAllowScreenRecordingFirstText));
    EXPECT_TRUE(pipeline().starts().empty()) << "the pipeline is not called";
  }
}

TEST_F(AppModelTestStreamTest, StartRunsTheConfiguredRateAndBitrateOnTheFirstDisplayWithNoSizeLimit) {
  model_->saveVideoSettings(30, 8);
  // A stale error is planted so that the nullopt at the end shows a successful start clearing it.
  model_->lastError() = std::string("earlier");
  bool done = false;
  model_->startTestStream([&] { done = true; });
  run();
  EXPECT_TRUE(done);
  ASSERT_EQ(pipeline().starts().size(), 1u);
  runtime::ScreenCaptureStartRequest expected;
  expected.framesPerSecond = 30;
  // Settings are saved in megabits and requested in bits: 8 becomes 8'000'000. The other fields of
  // the expected request keep their defaults, so comparing the whole struct also catches a display
  // or size being filled in.
  expected.bitrate = 8'000'000;
  EXPECT_EQ(pipeline().starts()[0], expected) << "no display id, no maximum width or height";
  EXPECT_EQ(*model_->lastError(), std::nullopt);
  EXPECT_TRUE(model_->secureRuntime()->streamLease().isIdle()) << "a test, not a device's stream";
}

TEST_F(AppModelTestStreamTest, AFailedStartShowsThePipelinesText) {
  pipeline().setStartResult(runtime::ScreenCaptureFailure{"No display is available to capture."});
  model_->startTestStream();
  run();
  EXPECT_EQ(*model_->lastError(), "No display is available to capture.");
}

TEST_F(AppModelTestStreamTest, StopWhileIdleStillStopsThePipelineAndClearsTheError) {
  model_->lastError() = std::string("earlier");
  // No start came before, so one more stop than this count means the call reaches the pipeline
  // even when nothing is running.
  const int stops = pipeline().stopCount();
  bool done = false;
  model_->stopTestStream([&] { done = true; });
  run();
  EXPECT_TRUE(done);
  EXPECT_EQ(pipeline().stopCount(), stops + 1);
  EXPECT_EQ(*model_->lastError(), std::nullopt);
}

}  // namespace
}  // namespace tandrel::app
