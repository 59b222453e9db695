#include "platform/asio/tcp_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

// GCC 12 sees a possible null thread-info in Asio's inlined reactor code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#pragma GCC diagnostic pop

#include "platform/asio/tcp_connection.h"

namespace tandrel::platform {
namespace {

using network::Connection;
using network::ConnectionListener;
using network::ConnectionListenerEvent;

using KeepAliveIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepAliveInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using KeepAliveCount = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

constexpr std::chrono::milliseconds kResourceRetryDelay{100};

enum class AcceptOutcome { retryNow, retryLater, fatal };

// Errors after which the listening socket itself is still sound.
AcceptOutcome classifyAcceptError(const std::error_code& error) {
  if (error.category() != asio::error::get_system_category()) return AcceptOutcome::fatal;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Out of descriptors or memory: wait a moment instead of spinning.
      return AcceptOutcome::retryLater;
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      // Linux reports a pending connection's own network errors on accept.
      return AcceptOutcome::retryNow;
    default:
      return AcceptOutcome::fatal;
  }
}

void configureAcceptedSocket(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(KeepAliveIdle(20), ignored);
  socket.set_option(KeepAliveInterval(5), ignored);
  socket.set_option(KeepAliveCount(3), ignored);
}

class TcpListener final : public ConnectionListener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::io_context& context, const asio::ip::tcp::endpoint& endpoint)
      : context_(context), strand_(asio::make_strand(context)), acceptor_(strand_), retryTimer_(strand_) {
    // Bind errors surface here on Linux; they are reported as `failed` on
    // start so the socket-less listener never counts as ready.
    std::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      openError_ = error.message();
      std::error_code ignored;
      acceptor_.close(ignored);
    }
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // ConnectionListener interface.
  void start(base::Executor& executor, EventHandler events, ConnectionHandler connections) override {
    asio::post(strand_, [self = shared_from_this(), &executor, events = std::move(events),
                         connections = std::move(connections)]() mutable {
      if (self->cancelled_ || self->owner_) return;
      self->owner_ = &executor;
      self->events_ = std::move(events);
      self->connections_ = std::move(connections);
      if (self->openError_) {
        self->report(ConnectionListenerEvent::failed(*self->openError_));
        return;
      }
      self->report(ConnectionListenerEvent::ready());
      self->acceptNext();
    });
  }

  // Closes the listening socket before returning, so that the caller may
  // bind the same address and port at once (a restart); the rest of the
  // teardown and the report run on the strand.
  void cancel() override {
    {
      std::lock_guard lock(acceptorMutex_);
      closing_ = true;
      closeAcceptorLocked();
    }
    asio::post(strand_, [self = shared_from_this()] {
      if (self->cancelled_) return;
      self->cancelled_ = true;
      self->closeSockets();
      self->report(ConnectionListenerEvent::cancelled());
    });
  }

 private:
  void acceptNext() {
    std::lock_guard lock(acceptorMutex_);
    if (closing_) return;
    acceptor_.async_accept(
        context_, asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error,
                                                                          asio::ip::tcp::socket socket) {
          self->finishAccept(error, std::move(socket));
        }));
  }

  void finishAccept(const std::error_code& error, asio::ip::tcp::socket socket) {
    if (cancelled_ || failed_ || isClosing()) return;  // a late socket is closed as it goes
    if (!error) {
      configureAcceptedSocket(socket);
      auto connection = makeTcpConnection(std::move(socket));
      owner_->post([handler = connections_, connection = std::move(connection)]() mutable {
        handler(std::move(connection));
      });
      acceptNext();
      return;
    }
    switch (classifyAcceptError(error)) {
      case AcceptOutcome::retryNow:
        acceptNext();
        return;
      case AcceptOutcome::retryLater:
        retryTimer_.expires_after(kResourceRetryDelay);
        retryTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& waited) {
          if (!waited && !self->cancelled_ && !self->failed_) self->acceptNext();
        }));
        return;
      case AcceptOutcome::fatal:
        failed_ = true;
        closeSockets();
        report(ConnectionListenerEvent::failed(error.message()));
        return;
    }
  }

  void closeSockets() {
    {
      std::lock_guard lock(acceptorMutex_);
      closeAcceptorLocked();
    }
    retryTimer_.cancel();
  }

  // A pool thread inside epoll_wait may still hold a reference to the open
  // file, which keeps the port bound past close(); the shutdown takes the
  // socket out of listening at once, so an immediate rebind succeeds.
  void closeAcceptorLocked() {
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    std::error_code ignored;
    acceptor_.close(ignored);
  }

  bool isClosing() {
    std::lock_guard lock(acceptorMutex_);
    return closing_;
  }

  void report(ConnectionListenerEvent event) {
    if (!owner_ || !events_) return;
    owner_->post([handler = events_, event = std::move(event)] { handler(event); });
  }

  asio::io_context& context_;  // outlives this
  asio::strand<asio::io_context::executor_type> strand_;
  // cancel() closes it from the caller's thread, so every use after the
  // constructor holds acceptorMutex_.
  std::mutex acceptorMutex_;
  asio::ip::tcp::acceptor acceptor_;
  bool closing_ = false;  // guarded by acceptorMutex_; set by cancel()
  // The rest is touched only on strand_ once start() has been called.
  asio::steady_timer retryTimer_;
  std::optional<std::string> openError_;
  base::Executor* owner_ = nullptr;  // set by start(); outlives this
  EventHandler events_;
  ConnectionHandler connections_;
  bool cancelled_ = false;
  bool failed_ = false;
};

class TcpListenerFactory final : public network::ConnectionListenerFactory {
 public:
  explicit TcpListenerFactory(asio::io_context& context) : context_(context) {}

  base::Expected<std::shared_ptr<ConnectionListener>, std::string> makeListener(
      const network::LocalTailnetAddress& address, std::uint16_t port) override {
    std::error_code error;
    auto host = asio::ip::make_address(address.address, error);
    if (error) return base::unexpected(error.message());
    return std::shared_ptr<ConnectionListener>(
        std::make_shared<TcpListener>(context_, asio::ip::tcp::endpoint(host, port)));
  }

 private:
  asio::io_context& context_;  // outlives this
};

}  // namespace

std::shared_ptr<network::ConnectionListenerFactory> makeTcpListenerFactory(asio::io_context& context) {
  return std::make_shared<TcpListenerFactory>(context);
}

}  // namespace tandrel::platform
