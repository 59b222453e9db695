#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "support/child_process.h"

namespace tandrel::bench {

inline constexpr std::uint16_t kVncPort = 5900;

// One raw rectangle of a framebuffer update, its pixels in the server's
// pixel format.
struct RfbRectangle {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::size_t bytesPerPixel = 4;
  const std::uint8_t* pixels = nullptr;
};

// A minimal RFB 3.8 viewer without authentication, asking for raw pixels
// only; a thread of its own reads everything the server sends. Pixels are
// skipped unless an observer wants them.
class RfbClient {
 public:
  using RectangleObserver = std::function<void(const RfbRectangle&)>;

  // Connects to 127.0.0.1:`port` from inside the namespace `ns`.
  static std::unique_ptr<RfbClient> connect(const std::string& ns, std::uint16_t port, std::string* error,
                                            RectangleObserver observer = {});
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;
  ~RfbClient();

  // Asks for the whole screen, then after each update for what changed.
  bool takeUpdates();
  bool key(std::uint32_t keysym, bool down);
  bool pointer(std::uint16_t x, std::uint16_t y);
  bool cutText(const std::string& text);
  std::size_t updates() const { return updates_; }

 private:
  RfbClient(int descriptor, RectangleObserver observer);
  bool readExactly(std::uint8_t* out, std::size_t count);
  bool skip(std::size_t count);
  bool send(const std::vector<std::uint8_t>& bytes);
  bool handshake(std::string* error);
  bool requestUpdate(bool incremental);
  void read();

  int descriptor_;
  const RectangleObserver observer_;
  std::thread reader_;
  std::mutex writeLock_;
  std::atomic<bool> wantsUpdates_{false};
  std::atomic<std::size_t> updates_{0};
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::size_t bytesPerPixel_ = 4;
};

// x11vnc (its defaults, loopback only, no password) serving `display` on
// kVncPort inside the namespace, once it says it listens.
base::Expected<std::unique_ptr<testing::ChildProcess>, std::string> startX11vnc(const std::string& ns,
                                                                                const std::string& display,
                                                                                const std::filesystem::path& log);

}  // namespace tandrel::bench
