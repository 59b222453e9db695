#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/executor.h"
#include "network/network_endpoint.h"

namespace tandrel::network {

// A state change of a connection. `failed` carries the reason as text.
struct ConnectionEvent {
  enum class Kind : std::uint8_t { ready, failed, cancelled };

  static ConnectionEvent ready() { return {Kind::ready, {}}; }
  static ConnectionEvent failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static ConnectionEvent cancelled() { return {Kind::cancelled, {}}; }

  Kind kind = Kind::ready;
  std::string errorText;  // failed only

  bool operator==(const ConnectionEvent&) const = default;
};

// The outcome of one receive: some bytes, the end of the stream (possibly
// after nothing), or an error (then no bytes and not complete).
struct ConnectionReceiveResult {
  base::Bytes data;                  // 0 to the requested maximum
  bool isComplete = false;           // the peer has finished sending
  std::optional<std::string> error;  // the connection failed or was cancelled

  bool operator==(const ConnectionReceiveResult&) const = default;
};

// One established byte stream to a peer, e.g. an accepted TCP socket.
//
// Everything the connection reports (events, receive and send completions)
// runs on the executor given to start(), in the order it happened; nothing
// runs inside the call that caused it. All methods may be called from any
// thread. The connection is shared: pending I/O keeps it alive; cancel() is
// the way to end it, and dropping the last reference closes it too.
//
// Events: `ready` once after start(); `failed` at most once, when the
// stream breaks (the descriptor is closed then); `cancelled` once, after
// the first cancel(). After either, receives and sends complete at once
// with an error text, and no further bytes move.
class Connection {
 public:
  static constexpr std::size_t kMaximumReceiveLength = 65'536;
  // The error text of operations that a cancel() cut short or that came
  // after it (the system's text for ECANCELED).
  static constexpr std::string_view kCancelledText = "Operation canceled";
  static constexpr std::string_view kReceivePendingText = "A receive is already outstanding.";

  using EventHandler = std::function<void(const ConnectionEvent&)>;
  using ReceiveCompletion = std::function<void(ConnectionReceiveResult)>;
  // No text when the bytes were handed to the network; the error otherwise.
  using SendCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~Connection() = default;

  // Begins reporting on `executor` (the owner's serial queue). It must
  // outlive the connection's I/O, which can still report after the last
  // reference is dropped (cancel() reports `cancelled`): keep it until the
  // I/O threads stop. Call once, before anything else.
  virtual void start(base::Executor& executor, EventHandler handler) = 0;

  // Reads at least 1 and at most `maximumLength` bytes (capped at
  // kMaximumReceiveLength). Only one receive may be outstanding; a second
  // one completes at once with an error. After the end of the stream every
  // receive completes with `isComplete` and no bytes.
  virtual void receive(std::size_t maximumLength, ReceiveCompletion completion) = 0;

  // Queues `bytes` as one whole message. Every connection has exactly one
  // ordered write queue: messages go out back to back in call order, never
  // interleaved, and their completions run in the same order.
  virtual void send(base::Bytes bytes, SendCompletion completion) = 0;

  // Closes the descriptor; queued sends and an outstanding receive complete
  // with an error. Later calls do nothing.
  virtual void cancel() = 0;

  // Fixed when the connection is made; safe from any thread.
  virtual const NetworkEndpoint& remoteEndpoint() const = 0;
  virtual const NetworkEndpoint& localEndpoint() const = 0;
};

}  // namespace tandrel::network
