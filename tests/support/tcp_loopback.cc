#include "support/tcp_loopback.h"

#include <poll.h>

#include <asio/connect.hpp>

namespace tandrel::testing {

LoopbackAcceptor::LoopbackAcceptor(asio::io_context& context)
    : acceptor_(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

std::uint16_t LoopbackAcceptor::port() const { return acceptor_.local_endpoint().port(); }

asio::ip::tcp::socket LoopbackAcceptor::accept() { return acceptor_.accept(); }

// Waits in poll() so that the blocking accept() runs only once a connection is queued; a timeout
// and a failed poll both give nullopt.
std::optional<asio::ip::tcp::socket> LoopbackAcceptor::accept(std::chrono::milliseconds limit) {
  pollfd descriptor{acceptor_.native_handle(), POLLIN, 0};
  if (::poll(&descriptor, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  return acceptor_.accept();
}

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> makeTcpLoopbackPair(asio::io_context& context) {
  LoopbackAcceptor acceptor(context);
  asio::ip::tcp::socket client(context);
  // The listen backlog completes the handshake before accept() is called.
  client.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), acceptor.port()));
  return {acceptor.accept(), std::move(client)};
}

}  // namespace tandrel::testing
