/*
 * Shows a window that flips between two states on each key press and records when the key was read
 * and when the server had finished drawing. The constructor sets up the window, draws the first
 * state, takes the focus and starts a reader thread. That thread handles the events, redraws, and
 * appends one flip per key press under the mutex, while callers count flips or wait for one by
 * index. The destructor ends the thread before it releases the connection.
 */
#include "latency/flip_window.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace tandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeSide = 32;
constexpr int kRowsPerRequest = 32;  // well inside the core request size

// A photo-like picture: smooth colour fields with grain, so neither runs
// nor a small palette describe it; `seed` gives a different one.
std::vector<std::uint32_t> photoLike(int width, int height, int seed, FlipWindow::Probe probe, bool white) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // Seeded with a fixed number, so each window of the same size gets the same pictures and viewers
  // are compared on equal content.
  std::mt19937 grain(static_cast<std::uint32_t>(seed));
  std::uniform_int_distribution<int> noise(-24, 24);
  const double phase = seed * 1.7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto channel = [&](double fx, double fy, double shift) {
        // Wave and grain together span 128 - 90 - 24 = 14 to 128 + 90 + 24 = 242. The clamp guards
        // larger amplitudes, which would otherwise spill into the neighbouring channel when
        // shifted.
        const double value = 128 + 90 * std::sin(x * fx + y * fy + phase + shift) + noise(grain);
        return static_cast<std::uint32_t>(std::clamp(value, 0.0, 255.0));
      };
      std::uint32_t pixel =
          channel(0.021, 0.013, 0) << 16 | channel(0.017, 0.029, 2.1) << 8 | channel(0.031, 0.011, 4.2);
      // A flat patch around the probe, black in one picture and white in the other, keeps the flip
      // readable there despite the grain. The strict comparison covers offsets -15 to 15, so 31
      // pixels a side.
      if (std::abs(x - probe.x) < kProbeSide / 2 && std::abs(y - probe.y) < kProbeSide / 2) {
        pixel = white ? 0xFFFFFF : 0;
      }
      pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = pixel;
    }
  }
  return pixels;
}

}  // namespace

FlipWindow::FlipWindow(const std::string& display, Area area, Pattern pattern, Probe probe) : area_(area) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  // Leaves opened_ unset and no reader running; the destructor then only disconnects, which xcb
  // requires even for a failed connection.
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  window_ = xcb_generate_id(connection_);
  // No window manager runs on the benchmark's display: place it ourselves.
  const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE};
  // The values have to stand in ascending order of their mask bits: back pixel, override redirect,
  // event mask.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(area.x),
                    static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                    static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  for (auto [gc, pixel] : {std::pair{&black_, screen->black_pixel}, std::pair{&white_, screen->white_pixel}}) {
    *gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, *gc, window_, XCB_GC_FOREGROUND, &pixel);
  }
  // Both pictures are uploaded ahead of time, so a flip is a copy inside the server and no pixel
  // transfer enters its timing.
  if (pattern == Pattern::photo) {
    for (int index = 0; index < 2; ++index) {
      pictures_[index] = xcb_generate_id(connection_);
      xcb_create_pixmap(connection_, screen->root_depth, pictures_[index], window_,
                        static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height));
      const auto pixels = photoLike(area.width, area.height, index + 1, probe, index == 1);
      // A picture 600 pixels square goes up in 19 requests of at most 76800 bytes, the last with
      // the remaining 24 rows.
      for (int top = 0; top < area.height; top += kRowsPerRequest) {
        const int rows = std::min(kRowsPerRequest, area.height - top);
        xcb_put_image(
            connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pictures_[index], black_, static_cast<std::uint16_t>(area.width),
            static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, screen->root_depth,
            static_cast<std::uint32_t>(area.width * rows * 4),
            reinterpret_cast<const std::uint8_t*>(pixels.data() + static_cast<std::size_t>(top) * area.width));
      }
    }
  }
  // Mapping comes first: drawing to an unmapped window is lost, and the server refuses the focus
  // to a window that is not viewable.
  xcb_map_window(connection_, window_);
  fill(false);
  focus();
  opened_ = true;
  // Started last, because from here on the reader thread draws and changes isWhite_ without a
  // lock.
  reader_ = std::thread([this] { read(); });
}

FlipWindow::~FlipWindow() {
  if (connection_ == nullptr) return;
  // Shutting the socket ends the reader's wait for the next event.
  if (reader_.joinable()) {
    xcb_destroy_window(connection_, window_);
    for (const xcb_pixmap_t picture : pictures_) {
      if (picture != 0) xcb_free_pixmap(connection_, picture);
    }
    // Requests still buffered on our side would be lost once the socket is shut.
    xcb_flush(connection_);
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
    // The reader uses the connection until it returns, so it must be joined before the disconnect.
    reader_.join();
  }
  xcb_disconnect(connection_);
}

void FlipWindow::focus() {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The round trip flushes the request and returns after the server has handled it, so a key sent
  // afterwards finds the focus set. The reply is ours to free.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::size_t FlipWindow::flips() const {
  std::lock_guard guard(mutex_);
  return flips_.size();
}

bool FlipWindow::waitForFlip(std::size_t index, std::chrono::milliseconds limit, Flip* flip) const {
  std::unique_lock lock(mutex_);
  // The index counts from zero: a caller that saw flips() return 3 waits for its next flip with
  // index 3. On a timeout the output is left untouched.
  if (!changed_.wait_for(lock, limit, [&] { return flips_.size() > index; })) return false;
  *flip = flips_[index];
  return true;
}

void FlipWindow::fill(bool white) {
  // A nonzero pixmap id marks the photo pattern. Either branch only queues its request; the caller
  // has to flush or make a round trip.
  if (pictures_[0] != 0) {
    xcb_copy_area(connection_, pictures_[white ? 1 : 0], window_, black_, 0, 0, 0, 0,
                  static_cast<std::uint16_t>(area_.width), static_cast<std::uint16_t>(area_.height));
    return;
  }
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(area_.width), static_cast<std::uint16_t>(area_.height)};
  xcb_poly_fill_rectangle(connection_, window_, white ? white_ : black_, 1, &all);
}

void FlipWindow::read() {
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    // The top bit marks events sent by another client; masking it off treats them like the
    // server's own.
    const std::uint8_t type = event->response_type & 0x7F;
    std::free(event);
    if (type == XCB_EXPOSE) {
      // Repaints the current state without recording a flip, since no key was pressed.
      fill(isWhite_);
      xcb_flush(connection_);
      continue;
    }
    if (type != XCB_KEY_PRESS) continue;
    Flip flip;
    flip.keySeenAt = Clock::now();
    isWhite_ = !isWhite_;
    fill(isWhite_);
    // The reply comes after the server has carried out the fill.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    flip.drawnAt = Clock::now();
    flip.white = isWhite_;
    {
      // Held only for the append, so callers are not blocked while the server draws.
      std::lock_guard guard(mutex_);
      flips_.push_back(flip);
    }
    changed_.notify_all();
  }
}

}  // namespace tandrel::bench
