#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/connection.h"

namespace tandrel::testing {

// A connection whose peer is the test: it scripts what arrives
// (peerSend, peerFinish, failWith) and reads what was sent. Reports run on
// the executor given to start(), like the real one. With
// holdSendCompletions(true), sends wait for completeNextSend(), so a test
// can keep a unit "on the wire". Two connections made by makePair() are
// each other's peer: one's sends arrive at the other, one's cancel is the
// other's end of stream.
class InMemoryConnection final : public network::Connection,
                                 public std::enable_shared_from_this<InMemoryConnection> {
 public:
  static std::shared_ptr<InMemoryConnection> create(
      network::NetworkEndpoint remote = network::NetworkEndpoint::hostPort("100.64.0.2", 50'000),
      network::NetworkEndpoint local = network::NetworkEndpoint::hostPort("100.64.0.1", 7'420));
  static std::pair<std::shared_ptr<InMemoryConnection>, std::shared_ptr<InMemoryConnection>> makePair();

  explicit InMemoryConnection(network::NetworkEndpoint remote, network::NetworkEndpoint local);
  InMemoryConnection(const InMemoryConnection&) = delete;
  InMemoryConnection& operator=(const InMemoryConnection&) = delete;

  // Connection interface.
  void start(base::Executor& executor, EventHandler handler) override;
  void receive(std::size_t maximumLength, ReceiveCompletion completion) override;
  void send(base::Bytes bytes, SendCompletion completion) override;
  void cancel() override;
  const network::NetworkEndpoint& remoteEndpoint() const override { return remote_; }
  const network::NetworkEndpoint& localEndpoint() const override { return local_; }

  // ---- The peer's side; any thread. ----
  void peerSend(base::ByteView bytes);
  void peerFinish();             // end of stream once the sent bytes are read
  void failWith(std::string text);  // the stream breaks with this text
  void holdSendCompletions(bool hold);
  // Completes the oldest held send (error: as if the write failed, which
  // also fails the connection). False when none is held.
  bool completeNextSend(std::optional<std::string> error = std::nullopt);

  // Every byte written so far, in order (held sends included).
  base::Bytes sentBytes() const;
  // The messages passed to send(), one entry each.
  std::vector<base::Bytes> sentMessages() const;
  std::size_t heldSendCount() const;
  bool isStarted() const;
  bool isCancelled() const;
  bool hasFailed() const;
  bool hasPendingReceive() const;
  std::size_t receiveCallCount() const;

 private:
  struct HeldSend {
    SendCompletion completion;
  };

  // Hands buffered bytes or the end to a waiting receive. Caller holds mutex_.
  void serveReceiveLocked();
  // Completes the outstanding receive and held sends with `text`.
  void abortOutstandingLocked(std::string text);
  void post(std::function<void()> work);  // caller holds mutex_

  network::NetworkEndpoint remote_;
  network::NetworkEndpoint local_;
  std::weak_ptr<InMemoryConnection> peer_;  // set by makePair()

  mutable std::mutex mutex_;
  base::Executor* executor_ = nullptr;  // guarded by mutex_
  EventHandler eventHandler_;           // guarded by mutex_
  base::Bytes incoming_;                // guarded by mutex_
  bool peerFinished_ = false;           // guarded by mutex_
  std::optional<std::pair<std::size_t, ReceiveCompletion>> pendingReceive_;  // guarded by mutex_
  bool holdSends_ = false;              // guarded by mutex_
  std::deque<HeldSend> heldSends_;      // guarded by mutex_
  std::vector<base::Bytes> sent_;       // guarded by mutex_
  std::size_t receiveCalls_ = 0;        // guarded by mutex_
  bool cancelled_ = false;              // guarded by mutex_
  bool failed_ = false;                 // guarded by mutex_
  std::string closeReason_;             // guarded by mutex_
};

}  // namespace tandrel::testing
