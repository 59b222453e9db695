#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace tandrel::testing {

// Another application holding CLIPBOARD, on an X connection and a thread
// of its own: it offers TARGETS and one target, and answers each request
// after `delay` with the whole value, or in INCR pieces of `pieceSize`
// bytes `pieceDelay` apart; one that does not answer only counts the
// requests it gets.
class X11ClipboardHolder {
 public:
  struct Options {
    std::string target;  // "UTF8_STRING", "STRING", "image/png", ...
    std::string value;
    bool answers = true;
    std::chrono::milliseconds delay{0};
    std::size_t pieceSize = 0;  // 0: in one piece
    std::chrono::milliseconds pieceDelay{0};
  };

  X11ClipboardHolder(const std::string& display, Options options);
  ~X11ClipboardHolder();
  X11ClipboardHolder(const X11ClipboardHolder&) = delete;
  X11ClipboardHolder& operator=(const X11ClipboardHolder&) = delete;

  // Whether the server names this holder as the owner.
  bool owns() const { return owns_; }
  // The selection requests it has received.
  int requestCount() const { return requests_; }
  // Takes the clipboard again, as a new copy in the same application does.
  void takeAgain();

 private:
  void serve();
  void answer(std::uint32_t requestor, std::uint32_t target, std::uint32_t property, std::uint32_t time);
  void sendIncrementally(std::uint32_t requestor, std::uint32_t property);
  bool awaitDeletion(std::uint32_t requestor, std::uint32_t property);

  Options options_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t clipboard_ = 0;
  std::uint32_t targets_ = 0;
  std::uint32_t incr_ = 0;
  std::uint32_t target_ = 0;
  bool owns_ = false;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tandrel::testing
