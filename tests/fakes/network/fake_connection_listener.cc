/*
 * Carries events and connections from the test to the handlers given to start(), by posting them
 * to that executor. The factory keeps each listener it makes, so a test can look one up by address
 * and drive it.
 */
#include "fakes/network/fake_connection_listener.h"

namespace tandrel::testing {

void FakeConnectionListener::start(base::Executor& executor, EventHandler events, ConnectionHandler connections) {
  executor_ = &executor;
  events_ = std::move(events);
  connections_ = std::move(connections);
}

void FakeConnectionListener::cancel() {
  // Only the first cancel reports the event; later ones just raise the count.
  if (++cancelCount_ == 1) emit(network::ConnectionListenerEvent::cancelled());
}

void FakeConnectionListener::emit(network::ConnectionListenerEvent event) {
  if (!executor_) return;
  // The task holds its own copy of the handler, so it does not depend on the listener still
  // existing when it runs.
  executor_->post([handler = events_, event = std::move(event)] { handler(event); });
}

void FakeConnectionListener::accept(std::shared_ptr<network::Connection> connection) {
  if (!executor_) return;
  executor_->post([handler = connections_, connection = std::move(connection)]() mutable {
    handler(std::move(connection));
  });
}

base::Expected<std::shared_ptr<network::ConnectionListener>, std::string> FakeConnectionListenerFactory::makeListener(
    const network::LocalTailnetAddress& address, std::uint16_t port) {
  // Failures are keyed by address alone, whatever the port. A refused listener is not recorded in
  // made_.
  if (auto failure = failures_.find(address.address); failure != failures_.end()) {
    return base::unexpected(failure->second);
  }
  auto listener = std::make_shared<FakeConnectionListener>(address, port);
  made_.push_back(listener);
  return std::shared_ptr<network::ConnectionListener>(listener);
}

// An error makes every later creation for the address fail; nullopt lifts that.
void FakeConnectionListenerFactory::failCreation(const std::string& address, std::optional<std::string> error) {
  if (error) {
    failures_[address] = *error;
  } else {
    failures_.erase(address);
  }
}

std::shared_ptr<FakeConnectionListener> FakeConnectionListenerFactory::latest(const std::string& address) const {
  // Searched from the back, so a listener made again for the same address hides the older one.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if ((*it)->address().address == address) return *it;
  }
  return nullptr;
}

}  // namespace tandrel::testing
