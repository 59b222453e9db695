#include "platform/asio/tcp_connection.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "base/large_buffer_pool.h"

namespace tandrel::platform {
namespace {

// The bytes of one send, whose buffer goes back to the pool once the last
// holder (the queue or the write's handler) lets go of it.
std::shared_ptr<const base::Bytes> pooledWhenWritten(base::Bytes bytes) {
  return std::shared_ptr<base::Bytes>(new base::Bytes(std::move(bytes)), [](base::Bytes* done) {
    base::LargeBufferPool::shared().giveBack(std::move(*done));
    delete done;
  });
}

using network::Connection;
using network::ConnectionEvent;
using network::ConnectionReceiveResult;

class TcpConnection final : public Connection, public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket)
      : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (auto remote = socket_.remote_endpoint(ignored); !ignored) remote_ = toNetworkEndpoint(remote);
    if (auto local = socket_.local_endpoint(ignored); !ignored) local_ = toNetworkEndpoint(local);
  }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Connection interface.
  void start(base::Executor& executor, EventHandler handler) override {
    asio::post(strand_, [self = shared_from_this(), &executor, handler = std::move(handler)]() mutable {
      self->owner_ = &executor;
      self->eventHandler_ = std::move(handler);
      self->report(ConnectionEvent::ready());
    });
  }

  void receive(std::size_t maximumLength, ReceiveCompletion completion) override {
    asio::post(strand_, [self = shared_from_this(), maximumLength, completion = std::move(completion)]() mutable {
      self->startReceive(maximumLength, std::move(completion));
    });
  }

  void send(base::Bytes bytes, SendCompletion completion) override {
    asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes),
                         completion = std::move(completion)]() mutable {
      if (self->closed()) {
        self->completeSend(std::move(completion), self->closeReason_);
        return;
      }
      self->writeQueue_.push_back({pooledWhenWritten(std::move(bytes)), std::move(completion)});
      if (self->writeQueue_.size() == 1) self->writeFront();
    });
  }

  void cancel() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->cancelled_) return;
      self->cancelled_ = true;
      if (!self->failed_) self->closeReason_ = std::string(kCancelledText);
      self->closeSocket();
      self->report(ConnectionEvent::cancelled());
    });
  }

  const network::NetworkEndpoint& remoteEndpoint() const override { return remote_; }
  const network::NetworkEndpoint& localEndpoint() const override { return local_; }

 private:
  struct PendingWrite {
    std::shared_ptr<const base::Bytes> bytes;
    SendCompletion completion;
  };

  bool closed() const { return cancelled_ || failed_; }

  void startReceive(std::size_t maximumLength, ReceiveCompletion completion) {
    if (closed()) {
      completeReceive(std::move(completion), {{}, false, closeReason_});
      return;
    }
    if (receiving_) {
      completeReceive(std::move(completion), {{}, false, std::string(kReceivePendingText)});
      return;
    }
    if (peerFinished_) {
      completeReceive(std::move(completion), {{}, true, std::nullopt});
      return;
    }
    receiving_ = true;
    pendingReceive_ = std::move(completion);
    receiveBuffer_.resize(std::clamp<std::size_t>(maximumLength, 1, kMaximumReceiveLength));
    socket_.async_read_some(asio::buffer(receiveBuffer_),
                            asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error,
                                                                                     std::size_t count) {
                              self->finishReceive(error, count);
                            }));
  }

  void finishReceive(const std::error_code& error, std::size_t count) {
    if (closed()) return;  // closeSocket() already completed the receive
    if (error && error != asio::error::eof) {
      fail(error.message());
      return;
    }
    receiving_ = false;
    auto completion = std::move(pendingReceive_);
    pendingReceive_ = nullptr;
    if (error) {
      peerFinished_ = true;
      completeReceive(std::move(completion), {{}, true, std::nullopt});
    } else {
      acknowledgeNow();
      base::Bytes data(receiveBuffer_.begin(), receiveBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
      completeReceive(std::move(completion), {std::move(data), false, std::nullopt});
    }
  }

  // A device's stack holds its next small message (a key after a frame
  // receipt) until what it sent is acknowledged (Nagle); a delayed ACK
  // would keep it waiting up to 40 ms. The kernel drops quick-ACK mode on
  // its own, so it is asked for again after every read.
  void acknowledgeNow() {
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  // Writes the queue's front, which stays queued until done. The handler
  // holds the bytes too, as closing may empty the queue first.
  void writeFront() {
    auto bytes = writeQueue_.front().bytes;
    asio::async_write(socket_, asio::buffer(*bytes),
                      asio::bind_executor(strand_, [self = shared_from_this(), bytes](const std::error_code& error,
                                                                                      std::size_t) {
                        self->finishWrite(error);
                      }));
  }

  void finishWrite(const std::error_code& error) {
    if (closed()) return;  // closeSocket() already completed the queue
    if (error) {
      fail(error.message());
      return;
    }
    PendingWrite done = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    completeSend(std::move(done.completion), std::nullopt);
    if (!writeQueue_.empty()) writeFront();
  }

  void fail(std::string text) {
    failed_ = true;
    closeReason_ = text;
    closeSocket();
    report(ConnectionEvent::failed(std::move(text)));
  }

  // Completes the outstanding receive and every queued send with
  // closeReason_ at once; the aborted handlers then find nothing to do.
  void closeSocket() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (receiving_) {
      receiving_ = false;
      auto completion = std::move(pendingReceive_);
      pendingReceive_ = nullptr;
      completeReceive(std::move(completion), {{}, false, closeReason_});
    }
    auto queue = std::move(writeQueue_);
    writeQueue_.clear();
    for (auto& write : queue) completeSend(std::move(write.completion), closeReason_);
  }

  void report(ConnectionEvent event) {
    if (!owner_ || !eventHandler_) return;
    owner_->post([handler = eventHandler_, event = std::move(event)] { handler(event); });
  }

  void completeReceive(ReceiveCompletion completion, ConnectionReceiveResult result) {
    if (!owner_ || !completion) return;
    owner_->post([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }

  void completeSend(SendCompletion completion, std::optional<std::string> error) {
    if (!owner_ || !completion) return;
    owner_->post([completion = std::move(completion), error = std::move(error)]() mutable {
      completion(std::move(error));
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;  // used only on strand_
  network::NetworkEndpoint remote_;
  network::NetworkEndpoint local_;

  // The rest is touched only on strand_.
  base::Executor* owner_ = nullptr;  // set by start(); outlives this
  EventHandler eventHandler_;
  std::deque<PendingWrite> writeQueue_;  // front is being written
  std::vector<std::uint8_t> receiveBuffer_;  // the outstanding read's target
  ReceiveCompletion pendingReceive_;         // while receiving_
  bool receiving_ = false;
  bool peerFinished_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  std::string closeReason_;  // the error text of operations after closing
};

}  // namespace

std::shared_ptr<network::Connection> makeTcpConnection(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpConnection>(std::move(socket));
}

network::NetworkEndpoint toNetworkEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  return network::NetworkEndpoint::hostPort(endpoint.address().to_string(), endpoint.port());
}

}  // namespace tandrel::platform
