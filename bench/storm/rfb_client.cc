/*
 * Drives a VNC server as a scripted viewer and starts the x11vnc process it can talk to. connect
 * opens the socket inside the namespace, runs the handshake on the caller's thread and only then
 * starts the reading thread, so the two never read at once. From there the reading thread owns all
 * input: read takes one message after another and hands rectangles to the observer on that same
 * thread. Callers send input while the reader sends its own update requests, so everything
 * outgoing passes through the lock in send.
 */
#include "storm/rfb_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "storm/namespace_thread.h"

namespace tandrel::bench {
namespace {

using namespace std::chrono_literals;

// RFB numbers travel high byte first: 0x1234 goes out as 0x12, 0x34.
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

}  // namespace

std::unique_ptr<RfbClient> RfbClient::connect(const std::string& ns, std::uint16_t port, std::string* error,
                                              RectangleObserver observer, RfbViewerOptions options) {
  int descriptor = -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options.host;
    return nullptr;
  }
  runInNamespace(ns, [&] {
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (descriptor >= 0 && (::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
                            ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)) {
      ::close(descriptor);
      descriptor = -1;
    }
  });
  // Still -1 when the namespace could not be entered, the socket not made or the connection not
  // opened, so one check covers all three.
  if (descriptor < 0) {
    *error = "cannot connect to x11vnc";
    return nullptr;
  }
  std::unique_ptr<RfbClient> client(new RfbClient(descriptor, std::move(observer), options.encoding));
  if (!client->handshake(error)) return nullptr;
  client->reader_ = std::thread([raw = client.get()] { raw->read(); });
  return client;
}

RfbClient::RfbClient(int descriptor, RectangleObserver observer, RfbEncoding encoding)
    : descriptor_(descriptor), observer_(std::move(observer)), encoding_(encoding) {}

// shutdown wakes a reader blocked in recv, so the join can end. The descriptor is closed only
// after that, since its number could otherwise be reused while the reader still uses it.
RfbClient::~RfbClient() {
  ::shutdown(descriptor_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(descriptor_);
}

bool RfbClient::takeUpdates() {
  // Set before the request goes out, so the reader already sees it when the answer arrives and
  // asks for the next update.
  wantsUpdates_ = true;
  return requestUpdate(false);
}

bool RfbClient::key(std::uint32_t keysym, bool down) {
  std::vector<std::uint8_t> message{4, static_cast<std::uint8_t>(down), 0, 0};
  putU32(message, keysym);
  return send(message);
}

bool RfbClient::pointer(std::uint16_t x, std::uint16_t y) {
  // The zero after the type is the button mask, so this moves the pointer with no button held.
  std::vector<std::uint8_t> message{5, 0};
  putU16(message, x);
  putU16(message, y);
  return send(message);
}

bool RfbClient::cutText(const std::string& text) {
  std::vector<std::uint8_t> message{6, 0, 0, 0};
  putU32(message, static_cast<std::uint32_t>(text.size()));
  message.insert(message.end(), text.begin(), text.end());
  return send(message);
}

// recv may return only part of what was asked, so it is repeated until `count` bytes are in. False
// on a closed connection or an error, with `out` perhaps partly filled.
bool RfbClient::readExactly(std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(descriptor_, out, count, 0);
    if (got <= 0) return false;
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool RfbClient::skip(std::size_t count) {
  std::array<std::uint8_t, 65536> sink;
  while (count > 0) {
    const std::size_t part = std::min(count, sink.size());
    if (!readExactly(sink.data(), part)) return false;
    count -= part;
  }
  return true;
}

bool RfbClient::send(const std::vector<std::uint8_t>& bytes) {
  // Held for the whole message: a caller's key press must not land in the middle of the reader's
  // update request.
  std::lock_guard guard(writeLock_);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would by
    // default end the process.
    const ssize_t wrote = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Each side sends a 12-byte version, then the server lists its security types, a count byte first.
// A count of 0 is a refusal, type 1 means no authentication, and a four-byte result of 0 means
// accepted.
bool RfbClient::handshake(std::string* error) {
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
  // Shared, then the server's size, pixel format and name; then the
  // encodings, most wanted first.
  const std::vector<std::uint8_t> encodings = encoding_ == RfbEncoding::zrle
                                                  ? std::vector<std::uint8_t>{2, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 0}
                                                  : std::vector<std::uint8_t>{2, 0, 0, 1, 0, 0, 0, 0};
  // The server's answer is 24 bytes: width at 0, height at 2, bits per pixel at 4 and the name's
  // length at 20, with the name after it. No pixel format is sent back, so the server keeps its
  // own.
  if (!send({1}) || !readExactly(buffer.data(), 24) || !skip(getU32(buffer.data() + 20)) || !send(encodings)) {
    *error = "x11vnc ended the handshake";
    return false;
  }
  width_ = getU16(buffer.data());
  height_ = getU16(buffer.data() + 2);
  bytesPerPixel_ = buffer[4] / 8u;
  return true;
}

bool RfbClient::requestUpdate(bool incremental) {
  std::vector<std::uint8_t> message{3, static_cast<std::uint8_t>(incremental)};
  putU16(message, 0);
  putU16(message, 0);
  putU16(message, width_);
  putU16(message, height_);
  return send(message);
}

bool RfbClient::readRectangle(RfbRectangle& rectangle, std::int32_t encoding, std::vector<std::uint8_t>& pixels,
                              std::vector<std::uint8_t>& compressed) {
  if (encoding == 16) {
    std::array<std::uint8_t, 4> length{};
    if (!readExactly(length.data(), length.size())) return false;
    compressed.resize(getU32(length.data()));
    if (!readExactly(compressed.data(), compressed.size())) return false;
    // The zlib stream runs across rectangles, so every one is inflated.
    if (bytesPerPixel_ != 4 || !zrle_.decode(compressed, rectangle.width, rectangle.height, pixels)) return false;
  } else {
    if (encoding != 0) return false;
    const std::size_t bytes = std::size_t{rectangle.width} * rectangle.height * bytesPerPixel_;
    if (!observer_) return skip(bytes);
    pixels.resize(bytes);
    if (!readExactly(pixels.data(), bytes)) return false;
  }
  // The buffer is reused for the next rectangle, so an observer must copy what it wants to keep.
  rectangle.pixels = pixels.data();
  if (observer_) observer_(rectangle);
  return true;
}

// Any return ends the reading for good: a message's length depends on its type, so after an
// unknown one the next start cannot be found. updates() then stops rising.
void RfbClient::read() {
  std::array<std::uint8_t, 12> header{};
  std::vector<std::uint8_t> pixels, compressed;
  while (readExactly(header.data(), 1)) {
    switch (header[0]) {
      case 0: {  // framebuffer update
        if (!readExactly(header.data(), 3)) return;
        const std::uint16_t rectangles = getU16(header.data() + 1);
        for (std::uint16_t index = 0; index < rectangles; ++index) {
          if (!readExactly(header.data(), 12)) return;
          RfbRectangle rectangle{getU16(header.data()), getU16(header.data() + 2), getU16(header.data() + 4),
                                 getU16(header.data() + 6), bytesPerPixel_, nullptr};
          if (!readRectangle(rectangle, static_cast<std::int32_t>(getU32(header.data() + 8)), pixels, compressed)) {
            return;
          }
        }
        ++updates_;
        // The next request waits until this update is read and observed, so a slow observer slows
        // the updates.
        if (wantsUpdates_ && !requestUpdate(true)) return;
        break;
      }
      case 1:  // colour map
        // Each colour is three 16-bit values, so 256 colours mean 1536 bytes to skip.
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

base::Expected<std::unique_ptr<testing::ChildProcess>, std::string> startX11vnc(const std::string& ns,
                                                                                const std::string& display,
                                                                                const std::filesystem::path& log,
                                                                                X11vncOptions options) {
  std::vector<std::string> command{"ip", "netns", "exec", ns, "x11vnc", "-display", display, "-rfbport",
                                   std::to_string(kVncPort), "-forever", "-shared", "-nopw", "-quiet"};
  if (options.listenAddress.empty()) {
    command.push_back("-localhost");
  } else {
    command.insert(command.end(), {"-listen", options.listenAddress});
  }
  if (options.tunedForLatency) command.insert(command.end(), {"-threads", "-defer", "0", "-wait", "1", "-nonap"});
  auto vnc = std::make_unique<testing::ChildProcess>(command, testing::ChildProcess::Options{true, log.string()});
  // x11vnc prints a line such as PORT=5900 once it listens; waiting for it keeps a client from
  // connecting too early.
  if (!vnc->waitFor([](const std::string& line) { return line.rfind("PORT=", 0) == 0; }, 30s)) {
    return base::unexpected("x11vnc did not start (see " + log.string() + ")");
  }
  return vnc;
}

}  // namespace tandrel::bench
