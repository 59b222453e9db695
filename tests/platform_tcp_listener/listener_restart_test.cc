// Restarting a running listener on real sockets, as a change of the
// connection settings does: stop, then start on the same address and port.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <random>
#include <string>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#pragma GCC diagnostic pop

#include "base/clock.h"
#include "fakes/network/fake_tailnet_address_resolver.h"
#include "network/companion_listener.h"
#include "platform/asio/asio_executor.h"
#include "platform/asio/tcp_listener.h"

namespace tandrel::platform {
namespace {

using network::CompanionListenerState;
using namespace std::chrono_literals;

std::string privateLoopbackAddress() {
  std::random_device random;
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
         std::to_string(octet(random));
}

// Runs `work` on `executor` and waits for its result.
template <class F>
auto runOn(base::Executor& executor, F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  executor.post([&task] { task(); });
  return result.get();
}

class ListenerRestartTest : public ::testing::Test {
 protected:
  template <class F>
  auto onMain(F work) {
    return runOn(*main, std::move(work));
  }

  ListenerRestartTest() {
    resolver->setAddresses({{address, "lo"}});
    network::CompanionListener::Dependencies dependencies;
    dependencies.mainExecutor = main.get();
    dependencies.queue = queue.get();
    dependencies.clock = &base::SystemClock::shared();
    dependencies.addressResolver = resolver;
    dependencies.listenerFactory = makeTcpListenerFactory(pool.context());
    listener = onMain([&] { return network::CompanionListener::create(std::move(dependencies)); });
  }
  ~ListenerRestartTest() override {
    onMain([&] {
      listener->stop();
      listener.reset();
      return 0;
    });
    pool.drain();
  }

  // Waits (bounded) until the state is not starting; returns it.
  CompanionListenerState settledState() {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      auto state = onMain([&] { return *listener->state(); });
      if (state.kind != CompanionListenerState::Kind::starting || std::chrono::steady_clock::now() > deadline) {
        return state;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::uint16_t freePort() {
    asio::ip::tcp::acceptor probe(pool.context(), {asio::ip::make_address(address), 0});
    // A pool thread may still hold the probe's file; out of listening, its
    // port can be bound again at once.
    ::shutdown(probe.native_handle(), SHUT_RDWR);
    return probe.local_endpoint().port();
  }

  const std::string address = privateLoopbackAddress();
  IoThreadPool pool{3};
  std::unique_ptr<AsioStrandExecutor> main = pool.makeStrand();
  std::unique_ptr<AsioStrandExecutor> queue = pool.makeStrand();
  std::shared_ptr<testing::FakeTailnetAddressResolver> resolver =
      std::make_shared<testing::FakeTailnetAddressResolver>();
  std::shared_ptr<network::CompanionListener> listener;
};

TEST_F(ListenerRestartTest, TwentyRestartsOnTheSameAddressAndPortAllBecomeReady) {
  const network::CompanionListenerConfiguration configuration{true, freePort(), "Studio"};
  const protocol::CompanionHello hello("Studio", "AA:BB:CC:DD:EE:FF:00:11:22:33",
                                       protocol::advertisedCapabilities(true), true);
  const auto ready = CompanionListenerState::ready({address}, configuration.listenPort);
  for (int restart = 0; restart < 20; ++restart) {
    SCOPED_TRACE(restart);
    // The listener is running when it is started again, as after a change
    // of the connection settings.
    auto started = onMain([&] { return listener->start(configuration, hello); });
    ASSERT_TRUE(started.hasValue()) << started.error().description;
    ASSERT_EQ(settledState(), ready);
  }
  // The last socket accepts.
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  std::error_code error;
  socket.connect({asio::ip::make_address(address), configuration.listenPort}, error);
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
}  // namespace tandrel::platform
