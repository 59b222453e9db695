#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace tandrel::testing {

// One key or button event as an X client saw it.
struct XInputRecord {
  enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
  Kind kind = Kind::keyPress;
  std::uint32_t detail = 0;  // key code or button
  std::uint16_t state = 0;   // modifier and button mask at the event
  std::string keysym;        // keysym name (keys only), e.g. "a", "Control_L"
  std::string text;          // what the key types in that state (keys only)
  std::int16_t rootX = 0;
  std::int16_t rootY = 0;
  std::chrono::steady_clock::time_point seenAt;  // when the client read it

  bool isPress() const { return kind == Kind::keyPress || kind == Kind::buttonPress; }
  bool isKey() const { return kind == Kind::keyPress || kind == Kind::keyRelease; }
};

std::string describe(const XInputRecord& record);

// A small X client of the test's own: a window over the whole root with
// the input focus, which logs every key and button event with its state,
// keysym and text. Keysyms come from the server's current keymap, read
// again whenever it changes. Reads on a thread of its own.
class X11EventLog {
 public:
  // Empty `failure()` when the window is up and focused. Pointer motion is
  // logged only when asked for.
  explicit X11EventLog(const std::string& displayName, bool logMotion = false);
  X11EventLog(const X11EventLog&) = delete;
  X11EventLog& operator=(const X11EventLog&) = delete;
  ~X11EventLog();

  const std::string& failure() const { return failure_; }
  // Above every other window and focused again, after another client's
  // window took the focus.
  void raiseAndFocus();

  std::vector<XInputRecord> records() const;
  std::vector<XInputRecord> take();
  // Waits (bounded, 15 s) until `done` holds for the records seen so far.
  bool waitUntil(const std::function<bool(const std::vector<XInputRecord>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until `count` records arrived.
  bool waitForCount(std::size_t count) const;
  // Text typed by the key presses seen so far.
  std::string typedText() const;
  // How many keymap reloads so far (after setxkbmap, say).
  int keymapLoads() const;
  bool waitForKeymapLoads(int count) const;
  // Waits until the keymap read last names `name` as its first group.
  bool waitForLayoutName(const std::string& name) const;

 private:
  struct Keymap;
  void run();
  void reloadKeymap();

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t window_ = 0;
  std::int32_t device_ = -1;
  std::uint8_t xkbEvent_ = 0;
  std::string failure_;
  std::unique_ptr<Keymap> keymap_;  // reader thread only
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<XInputRecord> records_;  // guarded by mutex_
  int keymapLoads_ = 0;                // guarded by mutex_
  std::string layoutName_;             // guarded by mutex_
  std::thread reader_;
};

}  // namespace tandrel::testing
