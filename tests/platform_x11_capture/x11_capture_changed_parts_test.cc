// The X11 stream reads again only what Damage and the cursor say changed:
// its pictures after drawing and pointer moves are the pictures a stream
// that reads the whole monitor makes of the same screen, and pixels that
// changed behind Damage's back (written into Xvfb's framebuffer file) stay
// as they were read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "capture/dedicated_thread_executor.h"
#include "fakes/capture/fake_display_source.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_capture/x11_capture_stream.h"
#include "support/polling.h"
#include "support/test_environment.h"
#include "support/x11_root_painter.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDisplayID = 5;
constexpr auto kWait = 10s;

// The complete pictures of one stream, copied as they come (the pool's
// buffers go back at once).
class RecordedPictures final : public capture::ScreenCaptureStreamOutput {
 public:
  using Picture = std::vector<std::uint8_t>;  // luma rows, then chroma rows

  // ScreenCaptureStreamOutput interface.
  void didOutputSample(const std::shared_ptr<capture::ScreenCaptureStream>&, capture::CaptureSample sample) override {
    if (!sample.image || sample.frameStatus != capture::kCaptureFrameStatusComplete) return;
    const capture::PixelBuffer& image = *sample.image;
    Picture picture;
    const int rows[2] = {image.height(), image.chromaHeight()};
    const int rowBytes[2] = {image.width(), (image.width() + 1) / 2 * 2};
    for (int plane = 0; plane < 2; ++plane) {
      for (int row = 0; row < rows[plane]; ++row) {
        const std::uint8_t* line = image.plane(plane).data + row * image.plane(plane).stride;
        picture.insert(picture.end(), line, line + rowBytes[plane]);
      }
    }
    std::lock_guard guard(mutex_);
    pictures_.push_back(std::move(picture));
  }
  void didStop(const std::shared_ptr<capture::ScreenCaptureStream>&, capture::CaptureSourceError) override {}

  std::size_t count() {
    std::lock_guard guard(mutex_);
    return pictures_.size();
  }
  Picture last() {
    std::lock_guard guard(mutex_);
    return pictures_.empty() ? Picture{} : pictures_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<Picture> pictures_;
};

// One running X11 capture stream of the monitor the fake source names.
class RecordedStream {
 public:
  RecordedStream(const std::string& display, capture::RootRectangle monitor, std::int64_t width, std::int64_t height) {
    auto displays = std::make_shared<FakeDisplaySource>();
    displays->setMonitors({{{kDisplayID, "Monitor", monitor.width, monitor.height, true, 0, 0}, monitor}});
    capture::ScreenCaptureStreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.framesPerSecond = 60;
    stream_ = platform::x11::makeX11CaptureStream(display, displays, control_, {kDisplayID, {}}, configuration,
                                                  pictures_);
    auto started = std::make_shared<std::promise<bool>>();
    auto future = started->get_future();
    stream_->startCapture([started](auto result) { started->set_value(result.hasValue()); });
    started_ = future.wait_for(kWait) == std::future_status::ready && future.get();
  }
  ~RecordedStream() {
    auto stopped = std::make_shared<std::promise<void>>();
    auto future = stopped->get_future();
    stream_->stopCapture([stopped](auto) { stopped->set_value(); });
    future.wait_for(kWait);
  }

  bool started() const { return started_; }
  RecordedPictures& pictures() { return *pictures_; }
  // Waits for a picture after the first `seen`.
  bool waitBeyond(std::size_t seen) {
    return eventually([&] { return pictures_->count() > seen; }, kWait);
  }

 private:
  std::shared_ptr<capture::DedicatedThreadExecutor> control_ = std::make_shared<capture::DedicatedThreadExecutor>();
  std::shared_ptr<RecordedPictures> pictures_ = std::make_shared<RecordedPictures>();
  std::shared_ptr<capture::ScreenCaptureStream> stream_;
  bool started_ = false;
};

std::uint32_t stripes(int x, int y) { return ((x / 7 + y / 5) % 3) * 0x406080u + 0x102030u; }
std::uint32_t squares(int x, int y) { return ((x / 16 + y / 16) % 2) != 0 ? 0xF0E0D0u : 0x203040u; }

class X11CaptureChangedPartsTest : public ::testing::Test {
 protected:
  explicit X11CaptureChangedPartsTest(std::vector<std::string> extra = {}) : server_({640, 480, 24, std::move(extra)}) {}

  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    auto connection = platform::x11::XcbConnection::open(server_.displayName());
    ASSERT_TRUE(connection) << connection.error();
    connection_ = *connection;
    for (const char* extension : {"MIT-SHM", "DAMAGE", "XFIXES", "XTEST"}) {
      if (!connection_->hasExtension(extension)) GTEST_SKIP() << "the X server lacks " << extension;
    }
  }

  void paint(int left, int top, int width, int height, const Pattern& pattern) {
    paintRoot(connection_->get(), connection_->root(), left, top, width, height, pattern);
  }
  // As the app's input moves it: XTest.
  void movePointer(int x, int y) {
    xcb_connection_t* c = connection_->get();
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  XvfbServer server_;
  std::shared_ptr<platform::x11::XcbConnection> connection_;
};

TEST_F(X11CaptureChangedPartsTest, PicturesAfterChangesMatchAWholeRead) {
  struct Case {
    const char* name;
    capture::RootRectangle monitor;
    std::int64_t width, height;  // the stream's
  };
  const Case cases[] = {
      {"the whole screen at its size", {0, 0, 640, 480}, 640, 480},
      {"scaled to half", {0, 0, 640, 480}, 320, 240},
      {"an odd monitor at an odd place", {3, 1, 601, 477}, 601, 477},
  };
  // Drawing and pointer moves, each brought out in a picture of its own:
  // odd edges, the cursor over drawing, the cursor half off the monitor,
  // drawing under where the cursor was.
  struct Change {
    int left, top, width, height;  // drawn with `squares`; none when empty
    int pointerX, pointerY;
  };
  const Change changes[] = {
      {51, 61, 101, 37, 100, 100}, {0, 0, 0, 0, 300, 200},  {290, 190, 41, 41, 300, 200},
      {0, 0, 0, 0, 636, 477},      {1, 1, 637, 3, 636, 477}, {95, 95, 30, 30, 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paint(0, 0, 640, 480, stripes);
    movePointer(100, 100);
    RecordedStream partial(server_.displayName(), c.monitor, c.width, c.height);
    ASSERT_TRUE(partial.started());
    ASSERT_TRUE(partial.waitBeyond(0));
    for (const Change& change : changes) {
      const std::size_t seen = partial.pictures().count();
      if (change.width > 0) paint(change.left, change.top, change.width, change.height, squares);
      movePointer(change.pointerX, change.pointerY);
      ASSERT_TRUE(partial.waitBeyond(seen)) << change.left << "," << change.pointerX;
    }
    RecordedStream whole(server_.displayName(), c.monitor, c.width, c.height);
    ASSERT_TRUE(whole.started());
    ASSERT_TRUE(whole.waitBeyond(0));
    const auto reference = whole.pictures().last();
    // The last change may still be on its way.
    EXPECT_TRUE(eventually([&] { return partial.pictures().last() == reference; }, kWait));
  }
}

// Xvfb's framebuffer as a file (-fbdir): an XWD image whose pixels can be
// written without the server, so without Damage.
class FramebufferFolder {
 protected:
  TempDir framebuffer_;
};

class X11CaptureFramebufferTest : private FramebufferFolder, public X11CaptureChangedPartsTest {
 protected:
  X11CaptureFramebufferTest() : X11CaptureChangedPartsTest({"-fbdir", framebuffer_.path().string()}) {}

  // Writes `rgb` into a rectangle of the screen behind the server's back.
  bool writeBehindTheServer(int left, int top, int width, int height, std::uint32_t rgb) {
    const std::string path = (framebuffer_.path() / "Xvfb_screen0").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    ::fstat(fd, &status);
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    // The XWD header's fields are big-endian 32-bit words: its size, the
    // bytes of a row (word 12) and the colour map's entries (word 19, 12
    // bytes each) come before the pixels.
    const auto word = [&](int index) {
      const std::uint8_t* at = bytes + index * 4;
      return static_cast<std::size_t>(at[0]) << 24 | static_cast<std::size_t>(at[1]) << 16 |
             static_cast<std::size_t>(at[2]) << 8 | at[3];
    };
    const std::size_t pixels = word(0) + word(19) * 12;
    const std::size_t row = word(12);
    for (int y = top; y < top + height; ++y) {
      for (int x = left; x < left + width; ++x) {
        std::uint8_t* pixel = bytes + pixels + static_cast<std::size_t>(y) * row + static_cast<std::size_t>(x) * 4;
        pixel[0] = static_cast<std::uint8_t>(rgb);
        pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
        pixel[2] = static_cast<std::uint8_t>(rgb >> 16);
      }
    }
    ::munmap(mapped, size);
    return true;
  }
};

TEST_F(X11CaptureFramebufferTest, PixelsOutsideTheDamageAreNotReadAgain) {
  paint(0, 0, 640, 480, [](int, int) { return 0x000000u; });
  movePointer(630, 470);
  RecordedStream stream(server_.displayName(), {0, 0, 640, 480}, 640, 480);
  ASSERT_TRUE(stream.started());
  ASSERT_TRUE(stream.waitBeyond(0));
  const auto luma = [&](int x, int y) {
    const auto picture = stream.pictures().last();
    return picture.empty() ? -1 : picture[static_cast<std::size_t>(y * 640 + x)];
  };
  ASSERT_EQ(luma(40, 40), 16);  // black, limited range
  ASSERT_TRUE(writeBehindTheServer(20, 20, 40, 40, 0xFFFFFF));
  paint(300, 300, 40, 40, [](int, int) { return 0xFFFFFFu; });
  ASSERT_TRUE(eventually([&] { return luma(320, 320) == 235; }, kWait)) << "the drawing shows";
  EXPECT_EQ(luma(40, 40), 16) << "what Damage did not see was not read";
}

}  // namespace
}  // namespace tandrel::testing
