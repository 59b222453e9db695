#include "platform/x11_capture/x11_capture_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xinput.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/frame_trace.h"
#include "base/log.h"
#include "platform/process/short_scheduler_slice.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_capture/bgra_to_nv12_converter.h"
#include "platform/x11_capture/changed_area.h"
#include "platform/x11_capture/cursor_overlay.h"

namespace tandrel::platform::x11 {
namespace {

using capture::CaptureSourceError;
using capture::RootRectangle;
using std::chrono::steady_clock;

constexpr base::Logger kLog("capture");
// Monitors set with xrandr --setmonitor send no event, so the geometry is
// read again this often as well as after a failed grab.
constexpr std::chrono::seconds kGeometryCheckInterval{1};

template <typename Reply>
struct FreeDeleter {
  void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, FreeDeleter<Reply>>;

// Samples carry the uptime clock (CLOCK_MONOTONIC), which is the steady
// clock here; the same reading also paces the looks at the monitor. A look
// that waited for its due time with a change already pending, and came
// this soon after it, counts as made when due, as a display's refresh
// would: the wake-up and the round trips before each look would otherwise
// push every later look back, and a screen that changes every frame would
// fall short of the rate. A look woken by a change keeps its own time.
constexpr std::chrono::milliseconds kOnTime{2};

void markCheck(steady_clock::time_point& lastCheck, std::chrono::nanoseconds period, bool waitedForDue) {
  const auto now = steady_clock::now();
  const auto due = lastCheck + period;
  lastCheck = waitedForDue && now >= due && now - due < kOnTime ? due : now;
}

CaptureSourceError monitorGone() {
  return CaptureSourceError::noCaptureSource("The captured monitor is no longer available.");
}

bool intersects(const RootRectangle& a, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return x < a.x + a.width && a.x < x + width && y < a.y + a.height && a.y < y + height;
}

// One shared-memory image the server writes grabs into, and after it room
// for the pieces of a changed area (half an image), which the server writes
// with their own width as stride. A row between them is never written: the
// scaler reads a little past the last pixel of odd sizes.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(xcb_connection_t* connection, int width, int height) {
    auto image = std::unique_ptr<ShmImage>(new ShmImage(connection));
    image->stride = width * 4;
    const std::size_t imageSize = static_cast<std::size_t>(image->stride) * static_cast<std::size_t>(height);
    image->scratchOffset = imageSize + static_cast<std::size_t>(image->stride);
    const std::size_t size = image->scratchOffset + imageSize / ChangedArea::kMaximumShareDivisor;
    image->id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (image->id_ < 0) return nullptr;
    void* address = ::shmat(image->id_, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    image->data = static_cast<std::uint8_t*>(address);
    image->segment_ = xcb_generate_id(connection);
    ReplyPointer<xcb_generic_error_t> error(
        xcb_request_check(connection, xcb_shm_attach_checked(connection, image->segment_,
                                                             static_cast<std::uint32_t>(image->id_), 0)));
    // Removed now, freed when both sides have detached, even after a crash.
    ::shmctl(image->id_, IPC_RMID, nullptr);
    if (error) return nullptr;
    image->attached_ = true;
    return image;
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (attached_) xcb_shm_detach(connection_, segment_);
    if (data != nullptr) ::shmdt(data);
  }
  xcb_shm_seg_t segment() const { return segment_; }

  std::uint8_t* data = nullptr;
  int stride = 0;
  std::size_t scratchOffset = 0;

 private:
  explicit ShmImage(xcb_connection_t* connection) : connection_(connection) {}
  xcb_connection_t* connection_;
  int id_ = -1;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false;
};

// The grabber thread and everything it owns. Shared between the stream and
// the thread, so a stream released on the thread itself cannot pull the
// state from under it.
class Grabber : public std::enable_shared_from_this<Grabber> {
 public:
  Grabber(std::string displayName, std::shared_ptr<capture::DisplaySource> displays,
          capture::CaptureContentFilter filter, capture::ScreenCaptureStreamConfiguration configuration,
          std::shared_ptr<capture::ScreenCaptureStreamOutput> output)
      : displayName_(std::move(displayName)),
        displays_(std::move(displays)),
        filter_(std::move(filter)),
        configuration_(configuration),
        output_(std::move(output)),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Grabber() {
    shm_.reset();
    connection_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // On the control queue.
  base::Expected<void, CaptureSourceError> open(std::weak_ptr<capture::ScreenCaptureStream> stream);
  void halt();
  void update(capture::ScreenCaptureStreamConfiguration configuration) {
    {
      std::lock_guard guard(mutex_);
      pendingConfiguration_ = configuration;
    }
    wake();
  }
  // Any thread.
  void requestSample() {
    {
      std::lock_guard guard(mutex_);
      sampleRequested_ = true;
    }
    wake();
  }

 private:
  void wake();
  void run();
  // Waits until `deadline` or until the server or the control side has
  // something for the grabber.
  void waitUntil(steady_clock::time_point deadline);
  std::chrono::nanoseconds period() const {
    return std::chrono::nanoseconds(1'000'000'000 / std::max<std::int64_t>(1, configuration_.framesPerSecond));
  }
  // True when something may have changed on the monitor or a sample is
  // wanted anyway.
  bool hasWork() const;
  // Warps move the pointer without raw motion: its position is asked for
  // once a period, and a move there reads the cursor again.
  void pollPointer();
  // One look at the monitor: grabs when it changed, resends the last image
  // when a sample is wanted, else sends nothing; an error ends the stream.
  std::optional<CaptureSourceError> check();
  void selectCursorEvents();
  std::optional<CaptureSourceError> checkGeometry();
  // Takes `geometry` as the monitor, with a shared image and a changed area
  // of its size; false when the server shares no image.
  bool adoptMonitor(const RootRectangle& geometry);
  void drainEvents();
  // Adds the damage on the monitor to `changed_`; true when there was any.
  bool collectDamage();
  bool readCursor();
  // Reads `changed_` of the monitor into the shared image; false when the
  // server refused (the monitor shrank or left).
  bool grab();
  std::optional<RootRectangle> cursorToDraw() const;
  void addToChanged(const RootRectangle& rectangle);
  void drawCursorOnImage();
  void applyConfiguration(const capture::ScreenCaptureStreamConfiguration& configuration);
  std::shared_ptr<capture::PixelBuffer> freeBuffer();
  void emit(std::shared_ptr<const capture::PixelBuffer> image, std::chrono::nanoseconds at, std::int64_t status);

  const std::string displayName_;
  const std::shared_ptr<capture::DisplaySource> displays_;
  const capture::CaptureContentFilter filter_;
  capture::ScreenCaptureStreamConfiguration configuration_;  // grabber thread only after open
  const std::shared_ptr<capture::ScreenCaptureStreamOutput> output_;
  std::weak_ptr<capture::ScreenCaptureStream> stream_;

  std::mutex mutex_;
  bool stopping_ = false;                                                     // guarded by mutex_
  bool sampleRequested_ = false;                                              // guarded by mutex_
  std::optional<capture::ScreenCaptureStreamConfiguration> pendingConfiguration_;  // guarded by mutex_
  const int wakeFd_;
  std::thread thread_;

  // Grabber thread only, once running.
  std::shared_ptr<XcbConnection> connection_;
  std::unique_ptr<ShmImage> shm_;
  RootRectangle monitor_;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t damageRegion_ = 0;
  std::uint8_t damageEvent_ = 0;
  std::uint8_t cursorEvent_ = 0;
  std::uint8_t xinputOpcode_ = 0;  // none: the cursor is read at every period
  bool hasXfixes_ = false;
  bool damageDirty_ = true;
  bool cursorDirty_ = true;
  bool needsGrab_ = true;
  bool sampleWanted_ = false;
  steady_clock::time_point lastCheck_;
  bool waitedForDue_ = false;  // the last wait was for the next look, with a change pending
  steady_clock::time_point nextPointerPoll_;
  CursorImage cursor_;
  // Where the cursor is blended into the shared image, read again with the
  // next grab.
  std::optional<RootRectangle> drawnCursor_;
  ChangedArea changed_;
  std::uint32_t cursorSerial_ = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> cursorAt_;
  BgraToNv12Converter converter_;
  std::vector<std::shared_ptr<capture::PixelBuffer>> pool_;
  std::shared_ptr<const capture::PixelBuffer> last_;
  steady_clock::time_point nextGeometryCheck_;
};

base::Expected<void, CaptureSourceError> Grabber::open(std::weak_ptr<capture::ScreenCaptureStream> stream) {
  stream_ = std::move(stream);
  auto opened = XcbConnection::open(displayName_);
  if (!opened) return base::unexpected(CaptureSourceError::userDeclined(opened.error()));
  connection_ = *opened;
  xcb_connection_t* c = connection_->get();
  if (!connection_->hasExtension("MIT-SHM")) {
    return base::unexpected(CaptureSourceError::failedToStart("The X server offers no shared-memory images (MIT-SHM)."));
  }
  if (connection_->screen()->root_depth != 24 && connection_->screen()->root_depth != 32) {
    return base::unexpected(CaptureSourceError::failedToStart("The X screen is not a 24-bit true-colour screen."));
  }
  const auto geometry = displays_ ? displays_->rootGeometry(filter_.displayID) : std::nullopt;
  if (!geometry) return base::unexpected(monitorGone());
  if (!adoptMonitor(*geometry)) {
    return base::unexpected(CaptureSourceError::failedToStart("The X server cannot share an image with this process."));
  }
  if (connection_->hasExtension("XFIXES")) {
    ReplyPointer<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    hasXfixes_ = version != nullptr;
  }
  if (!hasXfixes_) kLog.notice("XFIXES is missing: captures show no cursor and every frame period grabs");
  if (hasXfixes_ && connection_->hasExtension("DAMAGE")) {
    ReplyPointer<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
    if (version && extension && extension->present) {
      damageEvent_ = static_cast<std::uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
      damage_ = xcb_generate_id(c);
      xcb_damage_create(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      damageRegion_ = xcb_generate_id(c);
      xcb_xfixes_create_region(c, damageRegion_, 0, nullptr);
    }
  }
  if (damage_ == 0) kLog.notice("DAMAGE is missing: the screen is grabbed at every frame period");
  selectCursorEvents();
  applyConfiguration(configuration_);
  xcb_flush(c);
  nextGeometryCheck_ = steady_clock::now() + kGeometryCheckInterval;
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
  return {};
}

// The cursor moves without Damage: XInput 2 raw motion says when it moved
// and XFixes when its image changed, so a still cursor costs nothing.
void Grabber::selectCursorEvents() {
  if (!hasXfixes_) return;
  xcb_connection_t* c = connection_->get();
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    cursorEvent_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    xcb_xfixes_select_cursor_input(c, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
  if (!xinput || !xinput->present) {
    kLog.notice("XInputExtension is missing: the cursor is read at every frame period");
    return;
  }
  // Raw events reach root listeners whatever grabs are active from 2.1 on.
  ReplyPointer<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!version || (version->major_version == 2 && version->minor_version < 1) || version->major_version < 2) {
    kLog.notice("XInput 2.1 is missing: the cursor is read at every frame period");
    return;
  }
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } motion{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  xcb_input_xi_select_events(c, connection_->root(), 1, &motion.head);
  xinputOpcode_ = xinput->major_opcode;
}

void Grabber::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] const auto wrote = ::write(wakeFd_, &one, sizeof one);
}

void Grabber::halt() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Grabber::applyConfiguration(const capture::ScreenCaptureStreamConfiguration& configuration) {
  configuration_ = configuration;
  pool_.clear();
  last_.reset();
  needsGrab_ = true;
  const int depth = std::max(1, configuration.queueDepth);
  for (int index = 0; index < depth; ++index) {
    pool_.push_back(capture::PixelBuffer::allocate(capture::PixelFormat::nv12, static_cast<int>(configuration.width),
                                                   static_cast<int>(configuration.height)));
  }
}

// Sleeps until the monitor changes (Damage, cursor motion), a sample is
// asked for (starts, reconfigurations, key-frame requests) or the geometry
// is due, then looks at once unless the last look was less than a frame
// period ago: changes show up as soon as the rate allows, and a static
// screen costs a pointer query a period and the geometry check.
void Grabber::run() {
  requestShortSchedulerSlice();
  lastCheck_ = steady_clock::now() - period();
  for (;;) {
    std::optional<capture::ScreenCaptureStreamConfiguration> changed;
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
      changed.swap(pendingConfiguration_);
      sampleWanted_ = std::exchange(sampleRequested_, false) || sampleWanted_;
    }
    if (changed) applyConfiguration(*changed);
    std::optional<CaptureSourceError> error;
    // A broken connection would wake the wait at once, forever.
    if (connection_->hasFailed()) {
      error = CaptureSourceError::internalError("The connection to the X display was lost.");
    }
    if (!error && steady_clock::now() >= nextGeometryCheck_) error = checkGeometry();
    if (!error && steady_clock::now() >= nextPointerPoll_) pollPointer();
    // Last before the wait: round trips leave events in xcb's queue, where
    // the socket no longer shows them.
    if (!error) drainEvents();
    const auto due = lastCheck_ + period();
    if (!error && hasWork() && steady_clock::now() >= due) {
      markCheck(lastCheck_, period(), std::exchange(waitedForDue_, false));
      error = check();
    } else if (!error) {
      const auto next = std::min(nextGeometryCheck_, nextPointerPoll_);
      waitedForDue_ = hasWork() && due <= next;
      waitUntil(hasWork() ? std::min(due, next) : next);
      continue;
    }
    if (!error) continue;
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
    }
    if (auto stream = stream_.lock()) output_->didStop(stream, std::move(*error));
    return;
  }
}

void Grabber::pollPointer() {
  nextPointerPoll_ = steady_clock::now() + period();
  if (!hasXfixes_ || xinputOpcode_ == 0 || cursorDirty_) return;
  xcb_connection_t* c = connection_->get();
  ReplyPointer<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
  if (!pointer) return;
  const std::pair<std::int64_t, std::int64_t> at{pointer->root_x, pointer->root_y};
  if (!cursorAt_ || *cursorAt_ != at) cursorDirty_ = true;
}

bool Grabber::hasWork() const {
  return needsGrab_ || sampleWanted_ || damageDirty_ || cursorDirty_ || damage_ == 0 || xinputOpcode_ == 0;
}

void Grabber::waitUntil(steady_clock::time_point deadline) {
  xcb_flush(connection_->get());
  std::array<pollfd, 2> watched{pollfd{xcb_get_file_descriptor(connection_->get()), POLLIN, 0},
                                pollfd{wakeFd_, POLLIN, 0}};
  const auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
  std::uint64_t count = 0;
  if (watched[1].revents & POLLIN) [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
}

void Grabber::drainEvents() {
  xcb_connection_t* c = connection_->get();
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == damageEvent_ && damageEvent_ != 0) damageDirty_ = true;
    if (type == cursorEvent_ && cursorEvent_ != 0) cursorDirty_ = true;
    if (type == XCB_GE_GENERIC && xinputOpcode_ != 0) {
      const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (generic->extension == xinputOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION) cursorDirty_ = true;
    }
    std::free(event);
  }
}

bool Grabber::collectDamage() {
  if (damage_ == 0) {
    changed_.addWhole();
    return true;
  }
  if (!damageDirty_) return false;
  damageDirty_ = false;
  xcb_connection_t* c = connection_->get();
  xcb_damage_subtract(c, damage_, XCB_NONE, damageRegion_);
  ReplyPointer<xcb_xfixes_fetch_region_reply_t> region(
      xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, damageRegion_), nullptr));
  if (!region) {
    changed_.addWhole();
    return true;
  }
  const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(region.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
  bool touches = false;
  for (int index = 0; index < count; ++index) {
    const auto& r = rectangles[index];
    if (!intersects(monitor_, r.x, r.y, r.width, r.height)) continue;
    touches = true;
    addToChanged({r.x, r.y, r.width, r.height});
  }
  return touches;
}

bool Grabber::grab() {
  xcb_connection_t* c = connection_->get();
  const auto request = [&](const ImageRectangle& r, std::size_t offset) {
    return xcb_shm_get_image(c, connection_->root(), static_cast<std::int16_t>(monitor_.x + r.x),
                             static_cast<std::int16_t>(monitor_.y + r.y), static_cast<std::uint16_t>(r.width),
                             static_cast<std::uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->segment(),
                             static_cast<std::uint32_t>(offset));
  };
  const auto answered = [&](xcb_shm_get_image_cookie_t cookie) {
    xcb_generic_error_t* rawError = nullptr;
    ReplyPointer<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &rawError));
    ReplyPointer<xcb_generic_error_t> error(rawError);
    return reply != nullptr;
  };
  if (changed_.isWhole()) {
    return answered(request({0, 0, static_cast<int>(monitor_.width), static_cast<int>(monitor_.height)}, 0));
  }
  // All requests first, then the answers: one round trip for every piece.
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  std::size_t offset = shm_->scratchOffset;
  for (const ImageRectangle& r : changed_.rectangles()) {
    cookies.push_back(request(r, offset));
    offset += static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4;
  }
  bool complete = true;
  for (const auto cookie : cookies) complete = answered(cookie) && complete;
  if (!complete) return false;
  const std::uint8_t* piece = shm_->data + shm_->scratchOffset;
  for (const ImageRectangle& r : changed_.rectangles()) {
    const auto rowBytes = static_cast<std::size_t>(r.width) * 4;
    for (int row = 0; row < r.height; ++row, piece += rowBytes) {
      std::memcpy(shm_->data + static_cast<std::ptrdiff_t>(r.y + row) * shm_->stride + r.x * 4, piece, rowBytes);
    }
  }
  return true;
}

std::optional<RootRectangle> Grabber::cursorToDraw() const {
  if (!hasXfixes_ || !configuration_.showsCursor || !cursorAt_) return std::nullopt;
  return RootRectangle{cursor_.left, cursor_.top, cursor_.width, cursor_.height};
}

void Grabber::addToChanged(const RootRectangle& rectangle) {
  changed_.add(rectangle.x - monitor_.x, rectangle.y - monitor_.y, rectangle.width, rectangle.height);
}

void Grabber::drawCursorOnImage() {
  drawnCursor_ = cursorToDraw();
  if (!drawnCursor_) return;
  drawCursor(cursor_, monitor_.x, monitor_.y, shm_->data, shm_->stride, static_cast<int>(monitor_.width),
             static_cast<int>(monitor_.height));
}

// Reads the cursor; true when what it covers on the monitor changed.
bool Grabber::readCursor() {
  if (!hasXfixes_) return false;
  xcb_connection_t* c = connection_->get();
  ReplyPointer<xcb_xfixes_get_cursor_image_reply_t> reply(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!reply) return false;
  const std::pair<std::int64_t, std::int64_t> at{reply->x, reply->y};
  const bool moved = !cursorAt_ || *cursorAt_ != at || reply->cursor_serial != cursorSerial_;
  if (!moved) return false;
  const bool wasOnMonitor = cursorAt_ && intersects(monitor_, cursor_.left, cursor_.top, cursor_.width, cursor_.height);
  cursorAt_ = at;
  cursorSerial_ = reply->cursor_serial;
  cursor_.left = reply->x - reply->xhot;
  cursor_.top = reply->y - reply->yhot;
  cursor_.width = reply->width;
  cursor_.height = reply->height;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  cursor_.pixels.assign(pixels, pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
  return wasOnMonitor || intersects(monitor_, cursor_.left, cursor_.top, cursor_.width, cursor_.height);
}

bool Grabber::adoptMonitor(const RootRectangle& geometry) {
  monitor_ = geometry;
  changed_ = ChangedArea(static_cast<int>(monitor_.width), static_cast<int>(monitor_.height));
  drawnCursor_.reset();
  shm_ = ShmImage::create(connection_->get(), static_cast<int>(monitor_.width), static_cast<int>(monitor_.height));
  return shm_ != nullptr;
}

std::optional<CaptureSourceError> Grabber::checkGeometry() {
  nextGeometryCheck_ = steady_clock::now() + kGeometryCheckInterval;
  const auto geometry = displays_->rootGeometry(filter_.displayID);
  if (!geometry) return monitorGone();
  if (*geometry == monitor_) return std::nullopt;
  if (!adoptMonitor(*geometry)) return CaptureSourceError::internalError("The X server cannot share an image with this process.");
  needsGrab_ = true;
  return std::nullopt;
}

std::shared_ptr<capture::PixelBuffer> Grabber::freeBuffer() {
  // Only this thread hands buffers out, so a count that shows no other
  // holder cannot grow behind our back. The last image's own buffer first:
  // once the encoder has let it go (x264 keeps a copy), only the changed
  // parts are converted into it.
  for (auto& buffer : pool_) {
    if (buffer == last_ && buffer.use_count() == 2) return buffer;
  }
  for (auto& buffer : pool_) {
    if (buffer.use_count() == 1) return buffer;
  }
  return nullptr;
}

void Grabber::emit(std::shared_ptr<const capture::PixelBuffer> image, std::chrono::nanoseconds at,
                   std::int64_t status) {
  auto stream = stream_.lock();
  if (!stream) return;
  capture::CaptureSample sample;
  sample.frameStatus = status;
  sample.image = std::move(image);
  sample.presentationTime = capture::MediaTime::fromNanoseconds(at);
  sample.duration = capture::MediaTime::fromNanoseconds(
      std::chrono::nanoseconds(1'000'000'000 / std::max<std::int64_t>(1, configuration_.framesPerSecond)));
  output_->didOutputSample(stream, std::move(sample));
}

std::optional<CaptureSourceError> Grabber::check() {
  const bool cursorChanged = cursorDirty_ && readCursor();
  cursorDirty_ = xinputOpcode_ == 0;
  const bool damaged = collectDamage();
  if (!needsGrab_ && !damaged && !cursorChanged && last_) {
    if (sampleWanted_) {
      // Sent again as idle: the encoder takes it only when it owes a key frame.
      emit(last_, lastCheck_.time_since_epoch(), capture::kCaptureFrameStatusIdle);
    }
    sampleWanted_ = false;
    return std::nullopt;
  }
  std::shared_ptr<capture::PixelBuffer> buffer = freeBuffer();
  if (!buffer) {
    // Every buffer is still with the encoder: look again a period later.
    needsGrab_ = true;
    return std::nullopt;
  }
  const std::chrono::nanoseconds grabbedAt = lastCheck_.time_since_epoch();
  // Only what changed is read again, into the image that holds the rest;
  // the cursor blended in last time and the one blended in now are read
  // afresh too.
  if (needsGrab_ || !last_) changed_.addWhole();
  if (drawnCursor_) addToChanged(*drawnCursor_);
  if (const auto cursor = cursorToDraw()) addToChanged(*cursor);
  if (!grab()) {
    // A monitor that shrank or left makes the rectangle invalid.
    changed_.clear();
    if (auto gone = checkGeometry()) return gone;
    needsGrab_ = true;
    return std::nullopt;
  }
  base::FrameTrace::mark(grabbedAt.count(), base::FrameStep::read);
  drawCursorOnImage();
  const int width = static_cast<int>(monitor_.width);
  const int height = static_cast<int>(monitor_.height);
  const bool converted =
      (!changed_.isWhole() && BgraToNv12Converter::convertChanged(shm_->data, shm_->stride, width, height,
                                                                  changed_.rectangles(), *last_, *buffer)) ||
      converter_.convert(shm_->data, shm_->stride, width, height, *buffer);
  changed_.clear();
  if (!converted) {
    return CaptureSourceError::internalError("The screen image could not be converted for the encoder.");
  }
  base::FrameTrace::mark(grabbedAt.count(), base::FrameStep::converted);
  needsGrab_ = false;
  sampleWanted_ = false;
  last_ = buffer;
  emit(std::move(buffer), grabbedAt, capture::kCaptureFrameStatusComplete);
  return std::nullopt;
}

class X11CaptureStream final : public capture::ScreenCaptureStream,
                               public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(std::shared_ptr<base::Executor> control, std::shared_ptr<Grabber> grabber)
      : control_(std::move(control)), grabber_(std::move(grabber)) {}
  ~X11CaptureStream() override { grabber_->halt(); }

  void startCapture(Completion completion) override {
    control_->post([self = shared_from_this(), completion = std::move(completion)] {
      auto opened = self->grabber_->open(self);
      if (!opened) self->grabber_->halt();
      completion(std::move(opened));
    });
  }
  void stopCapture(Completion completion) override {
    control_->post([self = shared_from_this(), completion = std::move(completion)] {
      self->grabber_->halt();
      completion({});
    });
  }
  void requestSample() override { grabber_->requestSample(); }
  void updateConfiguration(capture::ScreenCaptureStreamConfiguration configuration, Completion completion) override {
    control_->post([self = shared_from_this(), configuration, completion = std::move(completion)] {
      self->grabber_->update(configuration);
      completion({});
    });
  }

 private:
  const std::shared_ptr<base::Executor> control_;
  const std::shared_ptr<Grabber> grabber_;
};

}  // namespace

std::shared_ptr<capture::ScreenCaptureStream> makeX11CaptureStream(
    std::string displayName, std::shared_ptr<capture::DisplaySource> displays, std::shared_ptr<base::Executor> control,
    capture::CaptureContentFilter filter, capture::ScreenCaptureStreamConfiguration configuration,
    std::shared_ptr<capture::ScreenCaptureStreamOutput> output) {
  auto grabber = std::make_shared<Grabber>(std::move(displayName), std::move(displays), std::move(filter),
                                           configuration, std::move(output));
  return std::make_shared<X11CaptureStream>(std::move(control), std::move(grabber));
}

}  // namespace tandrel::platform::x11
