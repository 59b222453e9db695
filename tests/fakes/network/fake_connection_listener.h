#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/connection_listener.h"

namespace tandrel::testing {

// A listening socket driven by the test: it reports the events and accepted
// connections the test hands it, on the executor given to start().
class FakeConnectionListener final : public network::ConnectionListener {
 public:
  FakeConnectionListener(network::LocalTailnetAddress address, std::uint16_t port)
      : address_(std::move(address)), port_(port) {}

  void start(base::Executor& executor, EventHandler events, ConnectionHandler connections) override;
  void cancel() override;

  // Posted like the real reports; ignored before start().
  void emit(network::ConnectionListenerEvent event);
  void accept(std::shared_ptr<network::Connection> connection);

  const network::LocalTailnetAddress& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  bool isStarted() const { return executor_ != nullptr; }
  int cancelCount() const { return cancelCount_; }

 private:
  network::LocalTailnetAddress address_;
  std::uint16_t port_;
  base::Executor* executor_ = nullptr;
  EventHandler events_;
  ConnectionHandler connections_;
  int cancelCount_ = 0;
};

// Makes fake listeners and remembers them in creation order; creation for
// an address can be made to fail.
class FakeConnectionListenerFactory final : public network::ConnectionListenerFactory {
 public:
  base::Expected<std::shared_ptr<network::ConnectionListener>, std::string> makeListener(
      const network::LocalTailnetAddress& address, std::uint16_t port) override;

  void failCreation(const std::string& address, std::optional<std::string> error);

  const std::vector<std::shared_ptr<FakeConnectionListener>>& made() const { return made_; }
  // The newest listener made for `address`, or null.
  std::shared_ptr<FakeConnectionListener> latest(const std::string& address) const;

 private:
  std::vector<std::shared_ptr<FakeConnectionListener>> made_;
  std::map<std::string, std::string> failures_;
};

}  // namespace tandrel::testing
