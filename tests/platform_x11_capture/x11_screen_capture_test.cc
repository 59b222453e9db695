/*
 * Runs the screen capture pipeline against a private X server and judges it by the H.264 frames it
 * delivers and, in several tests, by what ffmpeg decodes from them. The base fixture holds the
 * server, a separate X connection for drawing on the root window, and a rig that runs the pipeline
 * and collects its frames. A test usually draws, starts the rig, waits until enough frames are in,
 * and then inspects them. Pipeline calls made directly by a test go through the rig's onMain.
 * Derived fixtures change the screen layout or the server's extensions, while the last test
 * replaces the display listing with a fake and needs no server.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_output_size.h"
#include "platform/x11/xcb_connection.h"
#include "fakes/base/captured_log.h"
#include "fakes/capture/fake_display_source.h"
#include "platform/process/short_scheduler_slice.h"
#include "platform/x264/x264_encoder_backend.h"
#include "support/capture_pipeline_rig.h"
#include "support/scheduler_slices.h"
#include "support/test_environment.h"
#include "support/x11_root_painter.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using capture::ScreenCapturePipelineCapturing;
using capture::ScreenCaptureResumeConfiguration;

// Colour bars, a grey ramp and a coarse checkerboard: edges in every
// direction without noise a codec could not keep.
std::uint32_t testPattern(int x, int y) {
  // Eight bars of 240 pixels fill the 1920 columns: x = 500 gives index 2, 0x00C0C0. The remainder
  // keeps the index inside the table for a wider screen.
  static const std::uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x202020};
  if (y < 400) return bars[(x / 240) % 8];
  if (y < 600) {
    // Maps x from 0..1919 to 0..255, and the multiplication copies the level into all three
    // channels: x = 960 gives 127, which is 0x7F7F7F.
    const auto level = static_cast<std::uint32_t>((x * 255) / 1919);
    return level * 0x010101;
  }
  // Squares of 32 pixels alternate by the parity of column plus row: (0, 600) is 0 + 18, even and
  // dark; (32, 600) is 1 + 18, odd and light.
  return (((x / 32) + (y / 32)) % 2) != 0 ? 0xE8E8E8 : 0x303870;
}

// Derived fixtures choose the screen size and extra server arguments through the constructor; the
// depth stays at 24.
class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  explicit X11ScreenCaptureTest(int width = 1920, int height = 1080, std::vector<std::string> extra = {})
      : server_({width, height, 24, std::move(extra)}) {}

  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    auto connection = platform::x11::XcbConnection::open(server_.displayName());
    ASSERT_TRUE(connection) << connection.error();
    connection_ = *connection;
    // Asked on the test's own connection before the rig is built, so a server without one of these
    // leads to a skip and not to a failed start. The rig is then still null, which TearDown
    // accepts.
    if (!connection_->hasExtension("MIT-SHM") || !connection_->hasExtension("DAMAGE") ||
        !connection_->hasExtension("XFIXES")) {
      GTEST_SKIP() << "the X server lacks MIT-SHM, DAMAGE or XFIXES";
    }
    rig_ = std::make_unique<CapturePipelineRig>(server_.displayName());
    ASSERT_TRUE(rig_->ok()) << rig_->failure();
  }
  // The rig goes first, while the X server it captures from is still running.
  void TearDown() override { rig_.reset(); }

  // A failing command is a fatal failure, but it only leaves this helper; the calling test runs
  // on.
  void shell(const std::string& command) { ASSERT_EQ(server_.run(command), 0) << command; }

  // Draws `pattern` over a rectangle of the root window.
  void paint(int left, int top, int width, int height, const Pattern& pattern) {
    paintRoot(connection_->get(), connection_->root(), left, top, width, height, pattern);
  }

  // The pattern as a binary PPM, the reference ffmpeg scales.
  void writePpm(const std::string& path, int width, int height, const Pattern& pattern) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t rgb = pattern(x, y);
        // Each cast keeps the low eight bits, so 0xC0C000 is written as the bytes C0, C0, 00. PPM
        // has no padding between rows.
        const char pixel[3] = {static_cast<char>(rgb >> 16), static_cast<char>(rgb >> 8), static_cast<char>(rgb)};
        out.write(pixel, 3);
      }
    }
  }

  std::string writeStream(const std::string& name) {
    const std::string path = (temp_.path() / name).string();
    // Writes every frame collected since the last clearFrames and replaces an earlier file of that
    // name. The unnamed stream closes here, so ffmpeg can read the file as soon as the path is
    // returned.
    std::ofstream(path, std::ios::binary) << annexBStream(rig_->frames());
    return path;
  }

  // Average PSNR of the captured stream against the reference image scaled
  // to the stream's size with ffmpeg's bilinear scaler and BT.709 matrix.
  double psnr(const std::string& stream, const std::string& reference, std::int64_t width, std::int64_t height) {
    std::string output;
    const std::string size = std::to_string(width) + ":" + std::to_string(height);
    // The psnr filter prints its summary at info level, hence -v info and the merged error stream.
    // The reference is a single picture, which ffmpeg repeats, so each frame of the stream is
    // compared with it.
    const int status = runShell("ffmpeg -hide_banner -nostdin -v info -i '" + stream + "' -i '" + reference +
                                    "' -lavfi '[0:v]format=yuv420p[a];[1:v]scale=" + size +
                                    ":flags=bilinear:out_color_matrix=bt709:out_range=tv,format=yuv420p[b];"
                                    "[a][b]psnr' -f null - 2>&1",
                                &output);
    EXPECT_EQ(status, 0) << output;
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("PSNR y:([0-9.]+)"))) {
      ADD_FAILURE() << output;
      // Zero keeps the caller's lower bound from passing when no value was printed.
      return 0;
    }
    return std::stod(match[1].str());
  }

  // Luma of the last decoded frame.
  std::vector<std::uint8_t> lastLuma(const std::string& stream, std::int64_t width, std::int64_t height) {
    const std::string raw = (temp_.path() / "luma.gray").string();
    std::string output;
    // The -y is needed because a test may decode more than once into the same file, and ffmpeg
    // without a terminal would refuse to overwrite it.
    EXPECT_EQ(runShell("ffmpeg -hide_banner -nostdin -v error -i '" + stream + "' -f rawvideo -pix_fmt gray '" + raw +
                           "' -y 2>&1",
                       &output),
              0)
        << output;
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Raw gray is one byte a pixel with no header, so the last width x height bytes are the last
    // frame. Three frames of 1920x1080 make 6,220,800 bytes, of which the final 2,073,600 are
    // returned.
    const std::size_t frame = static_cast<std::size_t>(width * height);
    // Less than one whole frame gives an empty vector, which callers check before indexing.
    if (all.size() < frame) return {};
    return std::vector<std::uint8_t>(all.end() - static_cast<std::ptrdiff_t>(frame), all.end());
  }

  capture::CaptureDisplayDescriptor capturedDisplay() {
    const auto state = rig_->state();
    const auto* capturing = std::get_if<ScreenCapturePipelineCapturing>(&state);
    // Outside the capturing state this is a default descriptor, so a test can poll it while the
    // pipeline is between two captures.
    return capturing ? capturing->display : capture::CaptureDisplayDescriptor{};
  }

  bool waitForFrames(std::size_t count) {
    // The count is a total since the last clearFrames. To wait for a new frame, a test notes the
    // count before its change and passes that plus one.
    return rig_->waitUntil([&] { return rig_->frameCount() >= count; });
  }

  // Members are destroyed in reverse, so the server, declared first, outlives the connection and
  // the rig that talk to it.
  XvfbServer server_;
  TempDir temp_;
  std::shared_ptr<platform::x11::XcbConnection> connection_;
  std::unique_ptr<CapturePipelineRig> rig_;
};

TEST_F(X11ScreenCaptureTest, PatternSurvivesCaptureEncodingAndDecoding) {
  TANDREL_REQUIRE_TOOL("ffmpeg");
  TANDREL_REQUIRE_TOOL("xdotool");
  paint(0, 0, 1920, 1080, testPattern);
  // The pointer goes to the last pixel of the screen, because the reference picture has no cursor
  // and one over the pattern would lower the PSNR.
  shell("xdotool mousemove 1919 1079");
  writePpm((temp_.path() / "pattern.ppm").string(), 1920, 1080, testPattern);
  struct Case {
    const char* name;
    std::optional<std::int64_t> maximumWidth, maximumHeight;
  };
  const Case cases[] = {{"native size", std::nullopt, std::nullopt}, {"scaled to 1280x720", 1280, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first case's frames would satisfy the waits of the second and end up in its
    // stream at another size.
    rig_->clearFrames();
    auto started = rig_->start({std::nullopt, 30, 20'000'000, c.maximumWidth, c.maximumHeight});
    // The outer value tells whether start answered at all and the inner one whether it succeeded;
    // both are needed before a frame can be expected.
    ASSERT_TRUE(started && *started) << (started ? started->error().errorDescription() : "no answer");
    ASSERT_TRUE(waitForFrames(1));
    // More pictures of the same screen refine it.
    for (int i = 0; i < 3; ++i) {
      // An unchanged screen sends nothing by itself, so each further picture has to be requested.
      // Waiting for 2, 3 and then 4 frames keeps one request from being made before the last one
      // is answered.
      rig_->onMain([](capture::ScreenCapturePipeline& pipeline) {
        pipeline.encoder().requestKeyFrame();
        return 0;
      });
      ASSERT_TRUE(waitForFrames(static_cast<std::size_t>(2 + i)));
    }
    rig_->stop();
    const auto size = capture::captureOutputSize(1920, 1080, c.maximumWidth, c.maximumHeight);
    const auto frames = rig_->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().width, size.width);
    EXPECT_EQ(frames.front().height, size.height);
    EXPECT_TRUE(frames.front().isKeyFrame);
    const double value = psnr(writeStream("pattern.h264"), (temp_.path() / "pattern.ppm").string(), size.width,
                              size.height);
    EXPECT_GT(value, 35.0);
    std::printf("[ %s ] PSNR y %.2f dB\n", c.name, value);
  }
}

TEST_F(X11ScreenCaptureTest, CursorAppearsWherePointerIs) {
  TANDREL_REQUIRE_TOOL("ffmpeg");
  TANDREL_REQUIRE_TOOL("xdotool");
  // Mid grey leaves room on both sides, so dark and light cursor pixels alike stand out from it.
  paint(0, 0, 1920, 1080, [](int, int) { return 0x808080u; });
  shell("xdotool mousemove 400 300");
  auto started = rig_->start({std::nullopt, 30, 8'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(waitForFrames(1));
  struct Point {
    int x, y;
  };
  for (const Point target : {Point{400, 300}, Point{1500, 900}}) {
    SCOPED_TRACE(target.x);
    // Taken before the move, so a frame that arrives while xdotool is still running counts as new.
    const std::size_t before = rig_->frameCount();
    shell("xdotool mousemove " + std::to_string(target.x) + " " + std::to_string(target.y));
    // The pointer is already at the first target, so that move changes nothing and no new frame
    // may be waited for; the frame already held shows it.
    if (target.x != 400) {
      ASSERT_TRUE(waitForFrames(before + 1));
    }
    const auto luma = lastLuma(writeStream("cursor.h264"), 1920, 1080);
    ASSERT_EQ(luma.size(), 1920u * 1080u);
    // Pixel (5, 0) lies far from both targets and so gives the plain background level as the
    // decoder returns it.
    const int background = luma[5];
    double sumX = 0, sumY = 0, count = 0;
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        // The margin keeps small coding differences out: with a background of 128, only values
        // below 80 or above 176 count as cursor.
        if (std::abs(luma[static_cast<std::size_t>(y * 1920 + x)] - background) > 48) {
          sumX += x;
          sumY += y;
          ++count;
        }
      }
    }
    // Besides asking for a visible cursor, this keeps the divisions below from dividing by zero.
    ASSERT_GT(count, 10);
    // The centre of the drawn pixels is compared with the pointer's hotspot, and the two need not
    // coincide, hence the 12 pixels of tolerance.
    EXPECT_NEAR(sumX / count, target.x, 12);
    EXPECT_NEAR(sumY / count, target.y, 12);
  }
}

TEST_F(X11ScreenCaptureTest, StaticScreenSendsOneFrameAndAnswersKeyFrameRequests) {
  paint(0, 0, 1920, 1080, testPattern);
  auto started = rig_->start({std::nullopt, 60, 8'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(waitForFrames(1));
  // A second of 60 ticks on an unchanged screen adds nothing.
  EXPECT_FALSE(rig_->waitUntil([&] { return rig_->frameCount() > 1; }, std::chrono::seconds(1)));
  EXPECT_EQ(rig_->frameCount(), 1u);
  // The screen is still unchanged, so the second frame can only come from this request.
  rig_->onMain([](capture::ScreenCapturePipeline& pipeline) {
    pipeline.encoder().requestKeyFrame();
    return 0;
  });
  ASSERT_TRUE(waitForFrames(2));
  const auto frames = rig_->frames();
  EXPECT_TRUE(frames[1].isKeyFrame);
  // The parameter sets come with the requested key frame too, so a decoder could start from it.
  EXPECT_FALSE(frames[1].parameterSets.empty());
  EXPECT_GT(frames[1].presentationTime.value, frames[0].presentationTime.value);
  // Drawing on the screen brings frames again.
  paint(100, 100, 200, 200, [](int, int) { return 0xFF0000u; });
  EXPECT_TRUE(waitForFrames(3));
}

TEST_F(X11ScreenCaptureTest, PointerMotionAloneBringsAFrame) {
  paint(0, 0, 1920, 1080, [](int, int) { return 0x808080u; });
  auto started = rig_->start({std::nullopt, 60, 8'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(waitForFrames(1));
  xcb_connection_t* c = connection_->get();
  // The second move shows that the pointer is still watched after the first one brought its frame.
  for (const auto& [x, y] : {std::pair{700, 500}, std::pair{1200, 300}}) {
    SCOPED_TRACE(x);
    const std::size_t before = rig_->frameCount();
    // As the app's input moves it: XTest, which draws nothing Damage sees.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    // Asking for a reply sends the buffered motion and waits until the server has handled it. The
    // reply belongs to the caller, and freeing null is allowed.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(waitForFrames(before + 1));
  }
}

// However fast the screen changes, no two frames are grabbed closer than
// one period of the requested rate.
TEST_F(X11ScreenCaptureTest, ChangesFasterThanTheRateKeepFramesAPeriodApart) {
  auto started = rig_->start({std::nullopt, 10, 8'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started);
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (std::uint32_t round = 0; painting; ++round) {
      // Alternating white and black makes each paint a real change of the picture.
      paint(100, 100, 64, 64, [round](int, int) { return round % 2 == 0 ? 0xFFFFFFu : 0x000000u; });
    }
  });
  // The result is kept and checked only after the join. An assertion that returned here would
  // destroy a running thread, which ends the process.
  const bool enough = waitForFrames(8);
  painting = false;
  painter.join();
  ASSERT_TRUE(enough);
  const auto frames = rig_->frames();
  for (std::size_t index = 1; index < frames.size(); ++index) {
    const auto earlier = frames[index - 1].presentationTime.nanoseconds();
    const auto later = frames[index].presentationTime.nanoseconds();
    ASSERT_TRUE(earlier && later);
    // At 10 frames a second one period is 1000 / 10 = 100 ms, compared between each frame and the
    // one before it.
    EXPECT_GE(*later - *earlier, std::chrono::milliseconds(100)) << "frames " << index - 1 << " and " << index;
  }
}

// The grabber, the encoder's engine and delivery threads and x264's slice
// threads ask for short scheduler slices, so a picture's way is not held
// up behind a loaded machine's longer slices.
TEST_F(X11ScreenCaptureTest, ThreadsOnAPicturesWayTakeShortSchedulerSlices) {
  if (!kernelTakesThreadSlices()) GTEST_SKIP() << "this kernel gives every thread its default slice";
  auto started = rig_->start({std::nullopt, 60, 8'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started);
  // With a frame delivered, every thread on its way has been started and can be counted.
  ASSERT_TRUE(waitForFrames(1));
  // Three stands for the grabber, the engine and the delivery thread; x264's slice threads for a
  // height of 1080 are added. It is a lower bound, so further threads with the short slice do no
  // harm.
  EXPECT_GE(threadsWithSchedulerSlice(platform::kShortSchedulerSlice),
            3 + static_cast<std::size_t>(platform::x264SliceThreadCount(1080)));
}

// The root is 3200 pixels wide, room for a 1920 and a 1280 monitor side by side; the differing
// widths let tests tell them apart.
class X11TwoMonitorCaptureTest : public X11ScreenCaptureTest {
 protected:
  X11TwoMonitorCaptureTest() : X11ScreenCaptureTest(3200, 1080) {}

  void SetUp() override {
    X11ScreenCaptureTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // looked for here before the connection is used.
    if (IsSkipped() || HasFatalFailure()) return;
    TANDREL_REQUIRE_TOOL("xrandr");
    // The geometry is width/mm x height/mm + x + y. This monitor takes the server's output, while
    // the next one has none and starts at x = 1920, where this one ends.
    shell("xrandr --setmonitor left 1920/508x1080/286+0+0 screen");
    shell("xrandr --setmonitor right 1280/339x1024/271+1920+0 none");
    paint(0, 0, 1920, 1080, [](int, int) { return 0xC00000u; });
    paint(1920, 0, 1280, 1080, [](int, int) { return 0x0000C0u; });
  }

  // The monitor of that width (the left one is named after its output).
  capture::CaptureDisplayDescriptor displayOfWidth(std::int64_t width) {
    auto listed = rig_->onMain([](capture::ScreenCapturePipeline& pipeline) {
      // The listing answers through a callback that may run after this lambda has returned, so the
      // promise is shared with it. The wait for the future happens on the test's thread and leaves
      // the main executor free to deliver the answer.
      auto result = std::make_shared<std::promise<std::vector<capture::CaptureDisplayDescriptor>>>();
      pipeline.availableDisplays([result](auto displays) {
        // A failed listing is passed on as an empty list, so the wait still ends and the caller
        // gets a default descriptor.
        result->set_value(displays ? *displays : std::vector<capture::CaptureDisplayDescriptor>{});
      });
      return result;
    });
    for (const auto& display : listed->get_future().get()) {
      if (display.width == width) return display;
    }
    return {};
  }
};

TEST_F(X11TwoMonitorCaptureTest, CapturesTheChosenMonitorWithItsSizeRule) {
  TANDREL_REQUIRE_TOOL("ffmpeg");
  const auto right = displayOfWidth(1280);
  ASSERT_EQ(right.width, 1280);
  // Both bounds are below the monitor's sides, so scaling has to happen, and it has to start from
  // the monitor's 1280x1024 and not from the 3200x1080 root.
  auto started = rig_->start({right.id, 30, 8'000'000, 1000, 1000});
  ASSERT_TRUE(started && *started) << started->error().errorDescription();
  EXPECT_EQ(capturedDisplay().id, right.id);
  ASSERT_TRUE(waitForFrames(1));
  rig_->stop();
  const auto size = capture::captureOutputSize(1280, 1024, 1000, 1000);
  const auto frames = rig_->frames();
  EXPECT_EQ(frames[0].width, size.width);
  EXPECT_EQ(frames[0].height, size.height);
  // Only the right monitor's blue is in the picture (full-range luma, as
  // ffmpeg writes gray: 0.0722 x 192 for blue, 0.2126 x 192 for red).
  const auto luma = lastLuma(writeStream("right.h264"), size.width, size.height);
  ASSERT_FALSE(luma.empty());
  // The first, a middle and the last pixel are sampled. Blue gives about 13.9 and red about 40.8,
  // so a tolerance of 6 cannot take one monitor for the other.
  for (std::size_t at : {std::size_t{0}, luma.size() / 2, luma.size() - 1}) {
    EXPECT_NEAR(luma[at], 0.0722 * 192, 6) << at;
  }
}

TEST_F(X11TwoMonitorCaptureTest, RemovedMonitorRecoversOntoTheFirstListedDisplay) {
  CapturedCategoryLog log("capture-recovery");
  const auto right = displayOfWidth(1280);
  const auto left = displayOfWidth(1920);
  ASSERT_NE(right.id, 0u);
  auto started = rig_->start({right.id, 30, 8'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(waitForFrames(1));
  // This removes only the monitor's definition; the root window keeps its size and its pixels.
  shell("xrandr --delmonitor right");
  // Recovery waits a second, then the attempt finds the monitor gone and
  // takes the first listed display; the device's session is not told.
  ASSERT_TRUE(rig_->waitUntil([&] { return capturedDisplay().id == left.id; }));
  EXPECT_TRUE(rig_->failures().empty());
  EXPECT_EQ(log.count("Capture source unavailable; waiting to resume after display wake"), 1u);
  EXPECT_EQ(log.count("Capture resumed; Companion session preserved"), 1u);
  // The first frame of the resumed capture is a key frame of the left size.
  const auto resumed = [&] {
    for (const auto& frame : rig_->frames()) {
      // Frames from before the removal are still in the list, and they are 1280 wide, so the width
      // picks out the first one of the resumed capture.
      if (frame.width == 1920) return std::optional<capture::H264EncodedFrame>(frame);
    }
    return std::optional<capture::H264EncodedFrame>();
  };
  ASSERT_TRUE(rig_->waitUntil([&] { return resumed().has_value(); }));
  EXPECT_TRUE(resumed()->isKeyFrame);
  EXPECT_FALSE(resumed()->parameterSets.empty());
  EXPECT_EQ(resumed()->height, 1080);
  const auto saved = rig_->onMain([](capture::ScreenCapturePipeline& pipeline) { return pipeline.captureConfiguration(); });
  ASSERT_TRUE(saved);
  // The configuration has to name the display now captured, not the removed one that start was
  // given.
  EXPECT_EQ(saved->displayID, left.id);
}

class X11CaptureWithoutScreensaverTest : public X11ScreenCaptureTest {
 protected:
  X11CaptureWithoutScreensaverTest() : X11ScreenCaptureTest(640, 480, {"-extension", "MIT-SCREEN-SAVER"}) {}
};

// Keeping the display awake only helps: without the extension capture goes on.
TEST_F(X11CaptureWithoutScreensaverTest, StartsAnyway) {
  // Confirms that the server argument took effect; with the extension present the test would prove
  // nothing.
  ASSERT_FALSE(connection_->hasExtension("MIT-SCREEN-SAVER"));
  auto started = rig_->start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt});
  ASSERT_TRUE(started && *started) << (started ? started->error().errorDescription() : "no answer");
  EXPECT_TRUE(waitForFrames(1));
}

// X11 errors as the runtime reads them: a display that cannot be opened or
// read is the screen-recording refusal.
TEST(X11ScreenCaptureErrors, UnreadableDisplayIsTheScreenRecordingRefusal) {
  struct Case {
    const char* name;
    std::string listingFailure;
  };
  const Case cases[] = {{"the monitors cannot be read", "The X server did not list its monitors."},
                        {"the display cannot be opened", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto displays = std::make_shared<FakeDisplaySource>();
    displays->setMonitors({{{7, "Display 7", 640, 480, true, 0, 0}, {0, 0, 640, 480}}});
    // With a failure set, the listing itself fails. Otherwise the fake lists its one monitor, and
    // the error has to come from opening the display.
    if (!c.listingFailure.empty()) displays->setFailure(c.listingFailure);
    // A display number no server here uses.
    CapturePipelineRig rig(":65000", nullptr, displays);
    ASSERT_TRUE(rig.ok());
    auto started = rig.start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt});
    ASSERT_TRUE(started);
    // Start has to answer with an error here; giving no answer fails the check before this one.
    ASSERT_FALSE(*started);
    EXPECT_TRUE(started->error().isScreenRecordingDenied()) << started->error().errorDescription();
    if (!c.listingFailure.empty()) {
      EXPECT_EQ(started->error().errorDescription(), c.listingFailure);
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
