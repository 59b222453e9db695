// The local streaming test on the real capture stack: the model captures the
// first display of a private Xvfb through x264 and frames are counted; a
// device that starts a stream meanwhile owns the lease, and the test's stop
// is refused while the capture goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "app/app_model_fixture.h"
#include "runtime/capture_pipeline_adapter.h"
#include "support/test_environment.h"
#include "support/x11_capture_stack.h"
#include "support/xvfb_server.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

class AppModelTestStreamX11Test : public AppModelTest {
 protected:
  // Runs the model's queues in real time until `condition` or ten seconds;
  // each pointer move changes the screen and so brings a frame.
  bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int move = 0; !condition() && std::chrono::steady_clock::now() < deadline; ++move) {
      run();
      if (xvfb_.started()) xvfb_.run("xdotool mousemove " + std::to_string(100 + 7 * (move % 100)) + " 300");
      std::this_thread::sleep_for(2ms);
    }
    return condition();
  }
  std::int64_t frames() const { return *stack_->pipeline()->encodedFrameCount(); }

  void TearDown() override {
    if (!stack_) return;
    bool stopped = false;
    stack_->pipeline()->stop([&] { stopped = true; });
    runUntil([&] { return stopped; });
    model_.reset();
  }

  testing::XvfbServer xvfb_;  // outlives the capture stack
  std::unique_ptr<testing::X11CaptureStack> stack_;
};

TEST_F(AppModelTestStreamX11Test, CapturesTheFirstDisplayUntilADeviceTakesTheStreamOver) {
  TANDREL_REQUIRE_XVFB(xvfb_);
  if (!testing::hasTool("xdotool")) GTEST_SKIP() << "needs xdotool";
  auto made = testing::X11CaptureStack::create(xvfb_.displayName(), platform_->main);
  ASSERT_TRUE(made) << made.error();
  stack_ = std::move(made).value();
  platform_->realCapture = std::make_shared<runtime::CapturePipelineAdapter>(stack_->pipeline());
  platform_->permissionsAsked->screenCaptureGranted = true;
  build();
  listen();
  model_->permissions()->refresh();
  model_->saveVideoSettings(30, 2);

  bool started = false;
  model_->startTestStream([&] { started = true; });
  ASSERT_TRUE(runUntil([&] { return started; }));
  ASSERT_EQ(*model_->lastError(), std::nullopt);
  ASSERT_TRUE(runUntil([&] { return frames() >= 5; })) << frames() << " frames";
  const auto* capturing = std::get_if<capture::ScreenCapturePipelineCapturing>(&*stack_->pipeline()->state());
  ASSERT_NE(capturing, nullptr);
  EXPECT_TRUE(model_->secureRuntime()->streamLease().isIdle());

  // A device starts its own stream on the same pipeline.
  Device device;
  startDeviceStream(device);
  ASSERT_TRUE(runUntil([&] { return model_->secureRuntime()->streamLease().owner().has_value(); }));
  ASSERT_TRUE(runUntil([&] {
    return std::holds_alternative<capture::ScreenCapturePipelineCapturing>(*stack_->pipeline()->state());
  }));

  bool refused = false;
  model_->stopTestStream([&] { refused = true; });
  run();
  EXPECT_TRUE(refused);
  EXPECT_EQ(*model_->lastError(), std::string(kRemoteSessionControlsCaptureText));
  const std::int64_t before = frames();
  EXPECT_TRUE(runUntil([&] { return frames() >= before + 5; })) << "the capture goes on";
  EXPECT_TRUE(std::holds_alternative<capture::ScreenCapturePipelineCapturing>(*stack_->pipeline()->state()));
}

}  // namespace
}  // namespace tandrel::app
