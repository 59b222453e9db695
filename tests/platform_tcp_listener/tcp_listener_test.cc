#include "platform/asio/tcp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#pragma GCC diagnostic pop

#include "base/unique_fd.h"
#include "platform/asio/asio_executor.h"

namespace tandrel::platform {
namespace {

using network::ConnectionListenerEvent;
using std::chrono::seconds;

// Collects a listener's reports as they arrive on the owner strand.
class Reports {
 public:
  void event(const ConnectionListenerEvent& event) {
    std::lock_guard guard(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void connection(std::shared_ptr<network::Connection> connection) {
    std::lock_guard guard(mutex_);
    connections_.push_back(std::move(connection));
    changed_.notify_all();
  }
  // Waits (bounded) for `count` events; returns what arrived.
  std::vector<ConnectionListenerEvent> events(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::shared_ptr<network::Connection>> connections(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, seconds(10), [&] { return connections_.size() >= count; });
    return connections_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionListenerEvent> events_;
  std::vector<std::shared_ptr<network::Connection>> connections_;
};

class TcpListenerTest : public ::testing::Test {
 protected:
  // A loopback address (all of 127/8 is local) drawn afresh for each test,
  // so that no other test, in this run or in another build tree running at
  // the same time, probes or binds ports on it.
  static std::string privateLoopbackAddress() {
    std::random_device random;
    std::uniform_int_distribution<int> octet(1, 254);
    return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
           std::to_string(octet(random));
  }

  // A port that was free a moment ago on the test's own address; it is bound
  // again only later, which is safe because no other socket uses that address.
  std::uint16_t freePort() {
    asio::ip::tcp::acceptor probe(pool.context(), {asio::ip::make_address(address), 0});
    // A pool thread may still hold the probe's file; out of listening, its
    // port can be bound again at once.
    ::shutdown(probe.native_handle(), SHUT_RDWR);
    return probe.local_endpoint().port();
  }

  std::shared_ptr<network::ConnectionListener> listen(std::uint16_t port, Reports& reports) {
    return listen(port, reports, address);
  }
  std::shared_ptr<network::ConnectionListener> listen(std::uint16_t port, Reports& reports,
                                                      const std::string& listenAddress) {
    auto made = factory->makeListener({listenAddress, "lo"}, port);
    EXPECT_TRUE(made.hasValue());
    if (!made) return nullptr;
    (*made)->start(
        *owner, [&reports](const ConnectionListenerEvent& event) { reports.event(event); },
        [&reports](std::shared_ptr<network::Connection> connection) { reports.connection(std::move(connection)); });
    return *made;
  }

  const std::string address = privateLoopbackAddress();
  IoThreadPool pool{2};
  std::unique_ptr<AsioStrandExecutor> owner = pool.makeStrand();
  std::shared_ptr<network::ConnectionListenerFactory> factory = makeTcpListenerFactory(pool.context());
};

TEST_F(TcpListenerTest, ReadyThenReportsEachAcceptedConnection) {
  Reports reports;
  auto port = freePort();
  auto listener = listen(port, reports);
  ASSERT_EQ(reports.events(1).at(0), ConnectionListenerEvent::ready());

  asio::io_context client;
  asio::ip::tcp::socket first(client);
  first.connect({asio::ip::make_address(address), port});
  asio::ip::tcp::socket second(client);
  second.connect({asio::ip::make_address(address), port});
  auto connections = reports.connections(2);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]->remoteEndpoint(),
            network::NetworkEndpoint::hostPort(first.local_endpoint().address().to_string(),
                                               first.local_endpoint().port()));
  EXPECT_EQ(connections[0]->localEndpoint(), network::NetworkEndpoint::hostPort(address, port));
  listener->cancel();
  EXPECT_EQ(reports.events(2).at(1), ConnectionListenerEvent::cancelled());
  for (auto& connection : connections) connection->cancel();
}

TEST_F(TcpListenerTest, ABindErrorFailsAndIsNeverReady) {
  Reports holderReports;
  auto port = freePort();
  auto holder = listen(port, holderReports);
  ASSERT_EQ(holderReports.events(1).at(0), ConnectionListenerEvent::ready());

  struct Case {
    const char* name;
    std::string address;
    std::string text;
  };
  const Case cases[] = {
      {"port taken", address, "Address already in use"},
      {"address not on this machine", "100.64.77.77", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    auto second = listen(port, reports, c.address);
    auto events = reports.events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], ConnectionListenerEvent::failed(c.text));
    second->cancel();
    events = reports.events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], ConnectionListenerEvent::cancelled());
  }
  holder->cancel();
  holderReports.events(2);
}

TEST_F(TcpListenerTest, CancelReleasesThePort) {
  // On a shared address another test's socket could take the released port
  // before it is bound again; the fixture's address is this test's own.
  Reports reports;
  auto port = freePort();
  auto listener = listen(port, reports);
  ASSERT_EQ(reports.events(1).at(0), ConnectionListenerEvent::ready());
  listener->cancel();
  ASSERT_EQ(reports.events(2).at(1), ConnectionListenerEvent::cancelled());
  listener->cancel();  // later calls do nothing

  Reports again;
  auto next = listen(port, again);
  EXPECT_EQ(again.events(1).at(0), ConnectionListenerEvent::ready());
  next->cancel();
  again.events(2);
  EXPECT_EQ(reports.events(2).size(), 2u) << "cancelled is reported once";
}

// The descriptor of this process's socket listening on `address`:`port`.
std::optional<int> listeningDescriptor(const std::string& address, std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
    sockaddr_in bound{};
    length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
    if (text == address && ntohs(bound.sin_port) == port) return fd;
  }
  return std::nullopt;
}

TEST_F(TcpListenerTest, CancelReleasesThePortWhileAnotherReferenceIsOpen) {
  // As a pool thread inside epoll_wait does, a duplicate keeps the open file
  // alive past the listener's close().
  Reports reports;
  auto port = freePort();
  auto listener = listen(port, reports);
  ASSERT_EQ(reports.events(1).at(0), ConnectionListenerEvent::ready());
  auto descriptor = listeningDescriptor(address, port);
  ASSERT_TRUE(descriptor.has_value());
  base::UniqueFd duplicate(::dup(*descriptor));
  ASSERT_TRUE(duplicate.valid());
  listener->cancel();

  Reports again;
  auto next = listen(port, again);
  EXPECT_EQ(again.events(1).at(0), ConnectionListenerEvent::ready());
  next->cancel();
  again.events(2);
  reports.events(2);
}

TEST_F(TcpListenerTest, RefusesANonNumericAddressAtCreation) {
  auto made = factory->makeListener({"tailnet-host.example", "tailscale0"}, 41641);
  EXPECT_FALSE(made.hasValue());
}

}  // namespace
}  // namespace tandrel::platform
