/*
 * Plays a network connection in memory, alone or as a pair where bytes sent by one end arrive at
 * the other. Each end guards its state with its own mutex and lets go of it before calling the
 * peer, so two ends sending at once cannot deadlock. Events and completions are posted to the
 * executor given to start(), which must come first: without an executor they are dropped. Once an
 * end is cancelled or has failed, sends and receives complete with the reason it closed.
 */
#include "fakes/network/in_memory_connection.h"

#include <algorithm>

namespace tandrel::testing {

using network::ConnectionEvent;
using network::ConnectionReceiveResult;

std::shared_ptr<InMemoryConnection> InMemoryConnection::create(network::NetworkEndpoint remote,
                                                               network::NetworkEndpoint local) {
  return std::make_shared<InMemoryConnection>(std::move(remote), std::move(local));
}

std::pair<std::shared_ptr<InMemoryConnection>, std::shared_ptr<InMemoryConnection>> InMemoryConnection::makePair() {
  auto server = create(network::NetworkEndpoint::hostPort("100.64.0.2", 50'000),
                       network::NetworkEndpoint::hostPort("100.64.0.1", 7'420));
  // Endpoints are swapped, so each end's remote is the other's local.
  auto client = create(server->local_, server->remote_);
  // Peers are held weakly, so the pair does not keep itself alive; the test must hold both ends.
  server->peer_ = client;
  client->peer_ = server;
  return {server, client};
}

InMemoryConnection::InMemoryConnection(network::NetworkEndpoint remote, network::NetworkEndpoint local)
    : remote_(std::move(remote)), local_(std::move(local)) {}

// Called with mutex_ held, so the executor must queue the work. Run at once, a completion that
// calls receive() again would lock the mutex twice.
void InMemoryConnection::post(std::function<void()> work) {
  if (executor_) executor_->post(std::move(work));
}

void InMemoryConnection::start(base::Executor& executor, EventHandler handler) {
  std::lock_guard lock(mutex_);
  executor_ = &executor;
  eventHandler_ = std::move(handler);
  post([handler = eventHandler_] {
    if (handler) handler(ConnectionEvent::ready());
  });
}

void InMemoryConnection::receive(std::size_t maximumLength, ReceiveCompletion completion) {
  std::lock_guard lock(mutex_);
  ++receiveCalls_;
  if (cancelled_ || failed_) {
    post([completion = std::move(completion), reason = closeReason_] { completion({{}, false, reason}); });
    return;
  }
  // One receive may wait at a time. A second is refused, and the first stays in place.
  if (pendingReceive_) {
    post([completion = std::move(completion)] {
      completion({{}, false, std::string(kReceivePendingText)});
    });
    return;
  }
  // A length of 0 becomes 1, so a served receive that carries no data can only mean the end or an
  // error.
  pendingReceive_.emplace(std::clamp<std::size_t>(maximumLength, 1, kMaximumReceiveLength), std::move(completion));
  serveReceiveLocked();
}

// Needs mutex_ held. Called whenever a receive, bytes or the peer's end arrives, and acts once a
// receive has something to report.
void InMemoryConnection::serveReceiveLocked() {
  if (!pendingReceive_ || (incoming_.empty() && !peerFinished_)) return;
  auto [maximum, completion] = std::move(*pendingReceive_);
  pendingReceive_.reset();
  ConnectionReceiveResult result;
  // Buffered bytes go out before the end is reported. With 10 bytes left, a finished peer and a
  // maximum of 4, receives yield 4, 4 and 2 bytes, then isComplete.
  if (incoming_.empty()) {
    result.isComplete = true;
  } else {
    std::size_t count = std::min(maximum, incoming_.size());
    result.data.assign(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(count));
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  post([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

void InMemoryConnection::send(base::Bytes bytes, SendCompletion completion) {
  std::shared_ptr<InMemoryConnection> peer;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || failed_) {
      post([completion = std::move(completion), reason = closeReason_] {
        if (completion) completion(reason);
      });
      return;
    }
    sent_.push_back(bytes);
    // Holding delays only the completion; the bytes still reach the peer now.
    if (holdSends_) {
      heldSends_.push_back({std::move(completion)});
    } else {
      post([completion = std::move(completion)] {
        if (completion) completion(std::nullopt);
      });
    }
    peer = peer_.lock();
  }
  if (peer) peer->peerSend(bytes);
}

void InMemoryConnection::cancel() {
  std::shared_ptr<InMemoryConnection> peer;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // After a failure the failure text stays the reason, though the cancelled event is still
    // posted.
    if (!failed_) closeReason_ = std::string(kCancelledText);
    abortOutstandingLocked(closeReason_);
    post([handler = eventHandler_] {
      if (handler) handler(ConnectionEvent::cancelled());
    });
    peer = peer_.lock();
  }
  // The peer sees a normal end of stream. failWith(), by contrast, tells the peer nothing.
  if (peer) peer->peerFinish();
}

// Completes what is outstanding with `text`; the caller reports the event.
void InMemoryConnection::abortOutstandingLocked(std::string text) {
  if (pendingReceive_) {
    post([completion = std::move(pendingReceive_->second), text] { completion({{}, false, text}); });
    pendingReceive_.reset();
  }
  for (auto& held : heldSends_) {
    post([completion = std::move(held.completion), text] {
      if (completion) completion(text);
    });
  }
  heldSends_.clear();
  // Unread bytes are dropped, so a receive after closing gets the reason, not data.
  incoming_.clear();
}

void InMemoryConnection::peerSend(base::ByteView bytes) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || failed_) return;
  incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
  serveReceiveLocked();
}

void InMemoryConnection::peerFinish() {
  std::lock_guard lock(mutex_);
  peerFinished_ = true;
  if (!cancelled_ && !failed_) serveReceiveLocked();
}

void InMemoryConnection::failWith(std::string text) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || failed_) return;
  failed_ = true;
  closeReason_ = text;
  // Posted ahead of the failed event, so outstanding completions are queued first.
  abortOutstandingLocked(text);
  post([handler = eventHandler_, text] {
    if (handler) handler(ConnectionEvent::failed(text));
  });
}

// Turning this off does not release sends already held; they wait for completeNextSend() or the
// close.
void InMemoryConnection::holdSendCompletions(bool hold) {
  std::lock_guard lock(mutex_);
  holdSends_ = hold;
}

// Returns false if no send is held. Success completes the oldest one only, while an error fails
// the whole connection and so every held send.
bool InMemoryConnection::completeNextSend(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (heldSends_.empty()) return false;
    if (!error) {
      post([completion = std::move(heldSends_.front().completion)] {
        if (completion) completion(std::nullopt);
      });
      heldSends_.pop_front();
      return true;
    }
  }
  // Called after the block has released the mutex, because failWith() locks it again.
  failWith(*error);
  return true;
}

// Joins the messages in sending order, including those whose completion is still held.
base::Bytes InMemoryConnection::sentBytes() const {
  std::lock_guard lock(mutex_);
  base::Bytes all;
  for (const auto& message : sent_) all.insert(all.end(), message.begin(), message.end());
  return all;
}

std::vector<base::Bytes> InMemoryConnection::sentMessages() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t InMemoryConnection::heldSendCount() const {
  std::lock_guard lock(mutex_);
  return heldSends_.size();
}

bool InMemoryConnection::isStarted() const {
  std::lock_guard lock(mutex_);
  return executor_ != nullptr;
}

bool InMemoryConnection::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool InMemoryConnection::hasFailed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool InMemoryConnection::hasPendingReceive() const {
  std::lock_guard lock(mutex_);
  return pendingReceive_.has_value();
}

// Counts refused receives too.
std::size_t InMemoryConnection::receiveCallCount() const {
  std::lock_guard lock(mutex_);
  return receiveCalls_;
}

}  // namespace tandrel::testing
