#include "latency/flip_window.h"

#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace tandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

FlipWindow::FlipWindow(const std::string& display, Area area) : area_(area) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  window_ = xcb_generate_id(connection_);
  // No window manager runs on the benchmark's display: place it ourselves.
  const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(area.x),
                    static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                    static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  for (auto [gc, pixel] : {std::pair{&black_, screen->black_pixel}, std::pair{&white_, screen->white_pixel}}) {
    *gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, *gc, window_, XCB_GC_FOREGROUND, &pixel);
  }
  xcb_map_window(connection_, window_);
  fill(false);
  focus();
  opened_ = true;
  reader_ = std::thread([this] { read(); });
}

FlipWindow::~FlipWindow() {
  if (connection_ == nullptr) return;
  // Shutting the socket ends the reader's wait for the next event.
  if (reader_.joinable()) {
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
    reader_.join();
  }
  xcb_disconnect(connection_);
}

void FlipWindow::focus() {
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::size_t FlipWindow::flips() const {
  std::lock_guard guard(mutex_);
  return flips_.size();
}

bool FlipWindow::waitForFlip(std::size_t index, std::chrono::milliseconds limit, Flip* flip) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return flips_.size() > index; })) return false;
  *flip = flips_[index];
  return true;
}

void FlipWindow::fill(bool white) {
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(area_.width), static_cast<std::uint16_t>(area_.height)};
  xcb_poly_fill_rectangle(connection_, window_, white ? white_ : black_, 1, &all);
}

void FlipWindow::read() {
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    const std::uint8_t type = event->response_type & 0x7F;
    std::free(event);
    if (type == XCB_EXPOSE) {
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
      std::lock_guard guard(mutex_);
      flips_.push_back(flip);
    }
    changed_.notify_all();
  }
}

}  // namespace tandrel::bench
