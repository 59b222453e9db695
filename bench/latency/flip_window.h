#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::bench {

// One flip of the window: when it read the key press, and when the server
// had drawn the new colour (a round trip after the fill).
struct Flip {
  std::chrono::steady_clock::time_point keySeenAt;
  std::chrono::steady_clock::time_point drawnAt;
  bool white = false;
};

// A window of the benchmark's own on the X display, with the input focus,
// that turns white or black in turn on every key press and keeps its own
// timestamps. Starts black; reads on a thread of its own.
class FlipWindow {
 public:
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Solid: the whole window one colour. Photo: one of two photo-like
  // pictures (smooth colour and grain, every pixel different between the
  // two), with a solid 32 px square of the colour around `probe` (window
  // coordinates) where the viewers read it.
  enum class Pattern { solid, photo };
  struct Probe {
    int x = 0, y = 0;
  };

  FlipWindow(const std::string& display, Area area, Pattern pattern, Probe probe);
  FlipWindow(const FlipWindow&) = delete;
  FlipWindow& operator=(const FlipWindow&) = delete;
  ~FlipWindow();

  bool opened() const { return opened_; }
  // Gives the window the focus again (another client may have taken it).
  void focus();
  std::size_t flips() const;
  // Flip `index` (0 first) once it happened, or false after `limit`.
  bool waitForFlip(std::size_t index, std::chrono::milliseconds limit, Flip* flip) const;

 private:
  void read();
  void fill(bool white);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t black_ = 0, white_ = 0;
  xcb_pixmap_t pictures_[2] = {0, 0};  // photo: black's, white's
  Area area_;
  bool opened_ = false;
  bool isWhite_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Flip> flips_;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace tandrel::bench
