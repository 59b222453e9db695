// The companion's runtime over TCP on 127.0.0.1 with the real capture stack
// on a private Xvfb: a device starts a stream of the display, receives the
// format and the frames, and the frames written as Annex B decode with
// ffmpeg at the size the format announced.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture/capture_output_size.h"
#include "runtime/capture_pipeline_adapter.h"
#include "support/device_client.h"
#include "support/runtime_test_server.h"
#include "support/test_environment.h"
#include "support/x11_capture_stack.h"
#include "support/x264_test_stream.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

TEST(X11CaptureStreamEndToEnd, DeviceReceivesTheDisplayAtTheAnnouncedSize) {
  XvfbServer xvfb;
  TANDREL_REQUIRE_XVFB(xvfb);
  TANDREL_REQUIRE_TOOL("ffmpeg");
  TANDREL_REQUIRE_TOOL("ffprobe");
  TANDREL_REQUIRE_TOOL("xdotool");
  TANDREL_REQUIRE_TOOL("xsetroot");
  // The root gets one plain colour and the pointer a known place before the capture starts, so
  // later frames come from the moves in the loop below and not from this setup.
  ASSERT_EQ(xvfb.run("xsetroot -solid '#336699' && xdotool mousemove 100 100"), 0);

  // These live outside the server's scope: the setup lambda fills stack and failure by reference,
  // and the format and frames are still examined after the server is gone.
  std::shared_ptr<X11CaptureStack> stack;
  std::string failure;
  std::vector<protocol::CompanionH264Frame> frames;
  std::optional<protocol::CompanionH264Format> format;
  {
    RuntimeTestServer server([&](runtime::CompanionServerRuntime::Dependencies& dependencies) {
      auto made = X11CaptureStack::create(xvfb.displayName(), *dependencies.mainExecutor);
      if (!made) {
        // An assertion in here would only leave the lambda, so the reason is kept and reported by
        // the check of stack right after the server is built.
        failure = made.error();
        return;
      }
      stack = std::move(made).value();
      dependencies.capture = std::make_shared<runtime::CapturePipelineAdapter>(stack->pipeline());
      dependencies.displaySource = stack->displays();
    });
    ASSERT_TRUE(stack) << failure;
    std::string error;
    auto device = DeviceClient::connect(server.port(), &error);
    ASSERT_NE(device, nullptr) << error;
    auto accepted =
        device->startSession(server.addPairedDevice(), CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
    ASSERT_TRUE(accepted.hasValue()) << (accepted ? "" : accepted.error());

    protocol::CompanionStreamRequest start;
    start.requestID = CompanionRequestID::random();
    start.framesPerSecond = 30;
    start.bitrate = 4'000'000;
    // The bounds are smaller than the 1920x1080 screen, so the announced size has to be the scaled
    // one and not the screen's own.
    start.maximumWidth = 1280;
    start.maximumHeight = 720;
    start.prefersBinaryVideoFrames = true;
    ASSERT_TRUE(device->sendSecure(CompanionSecureMessage::make<Kind::startStream>(start)));

    // The acknowledgement, the format and frames, in the order they come;
    // each pointer move changes the screen and so brings a frame.
    bool acknowledged = false;
    // Each pass reads one message of whatever kind, so 200 bounds the messages read and not the
    // frames. The loop ends early once the start is acknowledged and six frames are in.
    for (int move = 0; (!acknowledged || frames.size() < 6) && move < 200; ++move) {
      auto message = device->readSecure();
      ASSERT_TRUE(message.hasValue()) << message.error();
      // Matching the request ID keeps an acknowledgement of some other request from counting as
      // the answer to this start.
      if (const auto* ack = message->payloadOf<Kind::acknowledgement>(); ack && ack->requestID == start.requestID) {
        EXPECT_EQ(ack->errorMessage, std::nullopt);
        acknowledged = true;
      } else if (const auto* announced = message->payloadOf<Kind::videoFormat>()) {
        // The first format is kept, because the file written below opens with it and the size
        // checks are made against it.
        if (!format) format = *announced;
      } else if (const auto* frame = message->videoFramePayload()) {
        ASSERT_TRUE(format) << "a frame before the format";
        frames.push_back(*frame);
      }
      if (acknowledged) {
        ASSERT_EQ(xvfb.run("xdotool mousemove " + std::to_string(200 + 40 * move) + " 300"), 0);
      }
    }
    ASSERT_TRUE(acknowledged);
    // The stop has its own request ID; the start's ID is not used again.
    const auto stopID = CompanionRequestID::random();
    ASSERT_TRUE(device->sendSecure(CompanionSecureMessage::make<Kind::stopStream>(stopID)));
    // The runtime gives up its stream lease and the pipeline reaches idle separately, so both are
    // awaited before the stack is handed over.
    ASSERT_TRUE(server.waitUntil([&] { return server.runtime().streamLease().isIdle(); }));
    ASSERT_TRUE(server.waitUntil([&] {
      return std::holds_alternative<capture::ScreenCapturePipelineIdle>(stack->pipeline()->state().value());
    }));
    // Its queues still post to the server's main executor.
    server.releaseAfterRuntime(std::move(stack));
  }

  ASSERT_TRUE(format);
  const auto size = capture::captureOutputSize(1920, 1080, 1280, 720);
  EXPECT_EQ(format->width, size.width);
  EXPECT_EQ(format->height, size.height);
  // The loop can also end by running through its 200 messages, so the number of frames still has
  // to be checked here.
  ASSERT_GE(frames.size(), 6u);
  // A decoder can only begin at a key frame, and the file starts with this one.
  EXPECT_TRUE(frames.front().isKeyFrame);
  TempDir folder;
  const auto path = folder.path() / "display.h264";
  // The unnamed stream is closed at the end of this statement, so the whole file is on disk before
  // ffmpeg opens it.
  std::ofstream(path, std::ios::binary) << annexB(*format, frames);
  std::string output;
  // ffmpeg can conceal a damaged picture and still exit with 0, so its error output is collected
  // as well and has to be empty.
  EXPECT_EQ(runShell("ffmpeg -hide_banner -nostdin -v error -i '" + path.string() + "' -f null - 2>&1", &output), 0);
  EXPECT_EQ(output, "") << "ffmpeg decodes without an error";
  output.clear();
  // ffprobe prints the fields in its own order whatever order they are asked in: width, height,
  // then the count of frames it decoded. Six frames at 1280x720 would read 1280,720,6.
  EXPECT_EQ(runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=nb_read_frames,width,height -of csv=p=0 '" +
                         path.string() + "'",
                     &output),
            0);
  EXPECT_EQ(output, std::to_string(size.width) + "," + std::to_string(size.height) + "," +
                        std::to_string(frames.size()) + "\n");
}

}  // namespace
}  // namespace tandrel::testing
