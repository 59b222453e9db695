#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/device_client.h"
#include "support/device_handshake.h"

namespace tandrel::bench {

// Devices that type and set clipboard texts beside the one that streams:
// the listener admits eight connections in all.
inline constexpr int kTypists = 7;
inline constexpr std::size_t kClipboardTextBytes = 1 << 20;
inline constexpr int kKeysPerClipboardSet = 20;

// Where the companion listens: an address inside a network namespace.
struct StormEndpoint {
  std::string ns;
  std::string host;
  std::uint16_t port = 0;
};

struct StormCounts {
  std::size_t frames = 0;
  std::size_t pointerMoves = 0;
  std::size_t keys = 0;
  std::size_t clipboardSets = 0;
};

// The streaming device's pointer moves, every 66 ms, never twice in a row
// at one place.
inline constexpr std::chrono::milliseconds kPointerMoveInterval{66};
inline std::pair<std::uint16_t, std::uint16_t> stormPointerPosition(std::size_t move) {
  return {static_cast<std::uint16_t>(100 + (move * 37) % 1700), static_cast<std::uint16_t>(100 + (move * 23) % 850)};
}

// A text of kClipboardTextBytes that differs from every other sender's and
// round's in its head, so every set changes the clipboard.
std::string stormClipboardText(const std::string& sender, std::size_t round);

// A device connected from inside the namespace, its hello read; null with
// `error` set when it cannot connect.
std::unique_ptr<testing::DeviceClient> connectInside(const StormEndpoint& endpoint, std::string* error);

// Connects from inside the namespace and reads the hello, until one comes.
bool waitForHello(const StormEndpoint& endpoint, std::chrono::seconds limit);

// The first device streams (and moves the pointer so the screen changes);
// the others type and set clipboard texts, each waiting for the
// acknowledgement before the next request as a device does.
class CompanionStorm {
 public:
  CompanionStorm(StormEndpoint endpoint, std::vector<testing::PairedDeviceKeys> keys);
  ~CompanionStorm();

  // Connects and starts every session; false with failure() set.
  bool open();
  // Runs the storm for `duration`, calling `sample` about every 250 ms.
  void run(std::chrono::seconds duration, const std::function<void()>& sample);
  // Closes every session.
  void close();

  const StormCounts& counts() const { return counts_; }
  std::string failure() const;

 private:
  void stream(testing::DeviceClient& device, std::chrono::steady_clock::time_point end);
  void type(testing::DeviceClient& device, int index, std::chrono::steady_clock::time_point end);
  void fail(const std::string& why);

  StormEndpoint endpoint_;
  std::vector<testing::PairedDeviceKeys> keys_;
  std::vector<std::unique_ptr<testing::DeviceClient>> devices_;
  StormCounts counts_;
  std::atomic<std::size_t> frames_{0}, pointerMoves_{0}, keysTyped_{0}, clipboardSets_{0};
  mutable std::mutex lock_;
  std::string failure_;
};

}  // namespace tandrel::bench
