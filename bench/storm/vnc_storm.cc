#include "storm/vnc_storm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storm/namespace_thread.h"
#include "support/child_process.h"

namespace tandrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kVncPort = 5900;

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
std::uint32_t getU32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}
std::uint16_t getU16(const std::uint8_t* in) { return static_cast<std::uint16_t>((in[0] << 8) | in[1]); }

// A minimal RFB 3.8 viewer without authentication, asking for raw
// pixels only; a thread of its own reads everything the server sends.
class RfbClient {
 public:
  static std::unique_ptr<RfbClient> connect(const std::string& ns, std::string* error) {
    int descriptor = -1;
    runInNamespace(ns, [&] {
      descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kVncPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        descriptor = -1;
      }
    });
    if (descriptor < 0) {
      *error = "cannot connect to x11vnc";
      return nullptr;
    }
    std::unique_ptr<RfbClient> client(new RfbClient(descriptor));
    if (!client->handshake(error)) return nullptr;
    client->reader_ = std::thread([raw = client.get()] { raw->read(); });
    return client;
  }

  ~RfbClient() {
    ::shutdown(descriptor_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(descriptor_);
  }

  // Asks for the whole screen, then after each update for what changed.
  bool takeUpdates() {
    wantsUpdates_ = true;
    return requestUpdate(false);
  }
  bool key(std::uint32_t keysym, bool down) {
    std::vector<std::uint8_t> message{4, static_cast<std::uint8_t>(down), 0, 0};
    putU32(message, keysym);
    return send(message);
  }
  bool pointer(std::uint16_t x, std::uint16_t y) {
    std::vector<std::uint8_t> message{5, 0};
    putU16(message, x);
    putU16(message, y);
    return send(message);
  }
  bool cutText(const std::string& text) {
    std::vector<std::uint8_t> message{6, 0, 0, 0};
    putU32(message, static_cast<std::uint32_t>(text.size()));
    message.insert(message.end(), text.begin(), text.end());
    return send(message);
  }
  std::size_t updates() const { return updates_; }

 private:
  explicit RfbClient(int descriptor) : descriptor_(descriptor) {}

  bool readExactly(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
      const ssize_t got = ::recv(descriptor_, out, count, 0);
      if (got <= 0) return false;
      out += got;
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool skip(std::size_t count) {
    std::array<std::uint8_t, 65536> sink;
    while (count > 0) {
      const std::size_t part = std::min(count, sink.size());
      if (!readExactly(sink.data(), part)) return false;
      count -= part;
    }
    return true;
  }
  bool send(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard guard(writeLock_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t wrote = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  bool handshake(std::string* error) {
    std::array<std::uint8_t, 24> buffer{};
    const std::string version = "RFB 003.008\n";
    if (!readExactly(buffer.data(), 12) || !send({version.begin(), version.end()}) || !readExactly(buffer.data(), 1) ||
        buffer[0] == 0) {
      *error = "x11vnc refused the version";
      return false;
    }
    std::vector<std::uint8_t> types(buffer[0]);
    if (!readExactly(types.data(), types.size()) || std::find(types.begin(), types.end(), 1) == types.end() ||
        !send({1}) || !readExactly(buffer.data(), 4) || getU32(buffer.data()) != 0) {
      *error = "x11vnc wants authentication";
      return false;
    }
    // Shared, then the server's size, pixel format and name; raw pixels only.
    if (!send({1}) || !readExactly(buffer.data(), 24) || !skip(getU32(buffer.data() + 20)) ||
        !send({2, 0, 0, 1, 0, 0, 0, 0})) {
      *error = "x11vnc ended the handshake";
      return false;
    }
    width_ = getU16(buffer.data());
    height_ = getU16(buffer.data() + 2);
    bytesPerPixel_ = buffer[4] / 8u;
    return true;
  }

  bool requestUpdate(bool incremental) {
    std::vector<std::uint8_t> message{3, static_cast<std::uint8_t>(incremental)};
    putU16(message, 0);
    putU16(message, 0);
    putU16(message, width_);
    putU16(message, height_);
    return send(message);
  }

  void read() {
    std::array<std::uint8_t, 12> header{};
    while (readExactly(header.data(), 1)) {
      switch (header[0]) {
        case 0: {  // framebuffer update
          if (!readExactly(header.data(), 3)) return;
          const std::uint16_t rectangles = getU16(header.data() + 1);
          for (std::uint16_t index = 0; index < rectangles; ++index) {
            if (!readExactly(header.data(), 12) || getU32(header.data() + 8) != 0) return;
            const std::size_t pixels = std::size_t{getU16(header.data() + 4)} * getU16(header.data() + 6);
            if (!skip(pixels * bytesPerPixel_)) return;
          }
          ++updates_;
          if (wantsUpdates_ && !requestUpdate(true)) return;
          break;
        }
        case 1:  // colour map
          if (!readExactly(header.data(), 5) || !skip(std::size_t{getU16(header.data() + 3)} * 6)) return;
          break;
        case 2:  // bell
          break;
        case 3:  // cut text
          if (!readExactly(header.data(), 7) || !skip(getU32(header.data() + 3))) return;
          break;
        default:
          return;
      }
    }
  }

  int descriptor_;
  std::thread reader_;
  std::mutex writeLock_;
  std::atomic<bool> wantsUpdates_{false};
  std::atomic<std::size_t> updates_{0};
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::size_t bytesPerPixel_ = 4;
};

}  // namespace

base::Expected<VncStormResult, std::string> runVncStorm(const std::string& ns, const std::string& display,
                                                        int seconds, std::size_t keysEach, std::size_t cutTextsEach,
                                                        const std::filesystem::path& log) {
  testing::ChildProcess vnc({"ip", "netns", "exec", ns, "x11vnc", "-display", display, "-localhost", "-rfbport",
                             std::to_string(kVncPort), "-forever", "-shared", "-nopw", "-quiet"},
                            {true, log.string()});
  if (!vnc.waitFor([](const std::string& line) { return line.rfind("PORT=", 0) == 0; }, 30s)) {
    return base::unexpected("x11vnc did not start (see " + log.string() + ")");
  }
  std::this_thread::sleep_for(3s);
  VncStormResult result;
  result.before = processFootprint(vnc.pid());
  {
    std::string error;
    std::vector<std::unique_ptr<RfbClient>> clients;
    for (int index = 0; index <= kTypists; ++index) {
      auto client = RfbClient::connect(ns, &error);
      if (!client) return base::unexpected(error);
      clients.push_back(std::move(client));
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> keys{0}, texts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&, viewer = clients[0].get()] {
      if (!viewer->takeUpdates()) failed = true;
      for (std::size_t move = 0; Clock::now() < end && !failed; ++move) {
        const auto [x, y] = stormPointerPosition(move);
        if (!viewer->pointer(x, y)) failed = true;
        std::this_thread::sleep_until(start + (move + 1) * kPointerMoveInterval);
      }
    });
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds) /
                                                                 std::max<std::size_t>(1, keysEach));
    const std::size_t keysPerText = std::max<std::size_t>(1, keysEach / std::max<std::size_t>(1, cutTextsEach));
    for (int index = 1; index <= kTypists; ++index) {
      threads.emplace_back([&, index, typist = clients[static_cast<std::size_t>(index)].get()] {
        for (std::size_t key = 0; key < keysEach && Clock::now() < end && !failed; ++key) {
          const std::uint32_t keysym = 'a' + key % 26;
          if (!typist->key(keysym, true) || !typist->key(keysym, false)) failed = true;
          ++keys;
          if ((key + 1) % keysPerText == 0 && texts < cutTextsEach * kTypists) {
            if (!typist->cutText(stormClipboardText("client " + std::to_string(index), key))) failed = true;
            ++texts;
          }
          std::this_thread::sleep_until(start + (key + 1) * gap);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (failed) return base::unexpected("x11vnc closed a connection during the storm");
    result.counts = {clients[0]->updates(), 0, keys.load(), texts.load()};
  }
  std::this_thread::sleep_for(3s);
  result.after = processFootprint(vnc.pid());
  vnc.terminate();
  return result;
}

}  // namespace tandrel::bench
