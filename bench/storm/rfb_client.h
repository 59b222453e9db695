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
#include "storm/rfb_zrle.h"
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

// The encodings the viewer asks for: raw pixels, or ZRLE (zlib-compressed
// tiles, what a real viewer picks over a slow link) with raw as fallback.
enum class RfbEncoding { raw, zrle };

struct RfbViewerOptions {
  std::string host = "127.0.0.1";
  RfbEncoding encoding = RfbEncoding::raw;
};

// A minimal RFB 3.8 viewer without authentication; a thread of its own
// reads everything the server sends. Pixels are skipped unless an observer
// wants them. Like every real viewer it sets TCP_NODELAY, so a key press
// never waits behind Nagle for the server's delayed acknowledgement.
class RfbClient {
 public:
  using RectangleObserver = std::function<void(const RfbRectangle&)>;

  // Connects to `options.host`:`port` from inside the namespace `ns`.
  static std::unique_ptr<RfbClient> connect(const std::string& ns, std::uint16_t port, std::string* error,
                                            RectangleObserver observer = {}, RfbViewerOptions options = {});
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
  RfbClient(int descriptor, RectangleObserver observer, RfbEncoding encoding);
  bool readRectangle(RfbRectangle& rectangle, std::int32_t encoding, std::vector<std::uint8_t>& pixels,
                     std::vector<std::uint8_t>& compressed);
  bool readExactly(std::uint8_t* out, std::size_t count);
  bool skip(std::size_t count);
  bool send(const std::vector<std::uint8_t>& bytes);
  bool handshake(std::string* error);
  bool requestUpdate(bool incremental);
  void read();

  int descriptor_;
  const RectangleObserver observer_;
  const RfbEncoding encoding_;
  RfbZrleDecoder zrle_;  // on the reading thread
  std::thread reader_;
  std::mutex writeLock_;
  std::atomic<bool> wantsUpdates_{false};
  std::atomic<std::size_t> updates_{0};
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::size_t bytesPerPixel_ = 4;
};

struct X11vncOptions {
  // Tuned for latency as a user who cares would run it: a thread per
  // client, no deferral of updates, a 1 ms poll, no naps when idle.
  bool tunedForLatency = false;
  // Where it listens; empty: loopback only.
  std::string listenAddress;
};

// x11vnc (no password) serving `display` on kVncPort inside the namespace,
// once it says it listens.
base::Expected<std::unique_ptr<testing::ChildProcess>, std::string> startX11vnc(const std::string& ns,
                                                                                const std::string& display,
                                                                                const std::filesystem::path& log,
                                                                                X11vncOptions options = {});

}  // namespace tandrel::bench
