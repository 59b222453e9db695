#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/executor.h"
#include "base/expected.h"
#include "network/connection.h"
#include "network/local_tailnet_address.h"

namespace tandrel::network {

// A state change of a listening socket. `waiting` and `failed` carry the
// reason as text.
struct ConnectionListenerEvent {
  enum class Kind : std::uint8_t { setup, waiting, ready, failed, cancelled };

  static ConnectionListenerEvent setup() { return {Kind::setup, {}}; }
  static ConnectionListenerEvent waiting(std::string text) { return {Kind::waiting, std::move(text)}; }
  static ConnectionListenerEvent ready() { return {Kind::ready, {}}; }
  static ConnectionListenerEvent failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static ConnectionListenerEvent cancelled() { return {Kind::cancelled, {}}; }

  Kind kind = Kind::setup;
  std::string errorText;  // waiting and failed

  bool operator==(const ConnectionListenerEvent&) const = default;
};

// One listening TCP socket bound to one local address and port.
//
// Events and new connections are reported on the executor given to start(),
// in the order they happened, never inside the call that caused them. A
// socket that could not be bound or listen reports `failed` with the
// system's text right after start(); it never reports `ready`. A failed
// accept that the system may recover from (too many open files, a peer that
// gave up) is retried and does not fail the listener. All methods may be
// called from any thread; pending work keeps the listener alive.
class ConnectionListener {
 public:
  using EventHandler = std::function<void(const ConnectionListenerEvent&)>;
  // Each accepted connection, not yet started.
  using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  virtual ~ConnectionListener() = default;

  // Call once. `executor` must outlive the listener's pending work.
  virtual void start(base::Executor& executor, EventHandler events, ConnectionHandler connections) = 0;

  // Closes the socket and reports `cancelled` once; no connection is
  // reported after it. Later calls do nothing.
  virtual void cancel() = 0;
};

// Makes the listening socket of one tailnet address; nothing is accepted
// until start(). Fails only when the parameters cannot describe a socket
// (the address is not numeric); the socket's own errors come as events.
class ConnectionListenerFactory {
 public:
  virtual ~ConnectionListenerFactory() = default;
  virtual base::Expected<std::shared_ptr<ConnectionListener>, std::string> makeListener(
      const LocalTailnetAddress& address, std::uint16_t port) = 0;
};

}  // namespace tandrel::network
