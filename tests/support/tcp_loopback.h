#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code
// here; the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

namespace tandrel::testing {

// A listening TCP socket on 127.0.0.1 with a port the kernel picks, for a
// peer (a second socket, a Python script) to connect to.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(asio::io_context& context);
  std::uint16_t port() const;
  // Blocks until a peer connects; the socket belongs to `context`.
  asio::ip::tcp::socket accept();
  // The same, giving up after `limit` (a peer process that never came).
  std::optional<asio::ip::tcp::socket> accept(std::chrono::milliseconds limit);

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// Two connected sockets on loopback: {accepted side, connecting side}.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> makeTcpLoopbackPair(asio::io_context& context);

}  // namespace tandrel::testing
