/*
 * Gives tests a CompanionListener wired to fakes, with its two executors and its clock driven by
 * one manual scheduler, so queued work waits for settle or advance. The constructor builds the
 * listener without starting it; startListening starts it and has the fake address listeners report
 * ready, and connect then hands one of them an in-memory connection. Tests steer the listener
 * through the fakes and through plain members that its callbacks read. Call startListening before
 * connect, unless connect is given a listener of its own.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/base/captured_log.h"
#include "fakes/network/fake_bonjour_advertiser.h"
#include "fakes/network/fake_connection_listener.h"
#include "fakes/network/fake_connection_runtime.h"
#include "fakes/network/fake_tailnet_address_resolver.h"
#include "fakes/network/in_memory_connection.h"
#include "network/companion_listener.h"

namespace tandrel::testing {

inline const network::LocalTailnetAddress kTailnetV4{"100.64.0.1", "tailscale0"};
// Not among the resolver's addresses at first; a test that wants it passes it to
// resolver->setAddresses.
inline const network::LocalTailnetAddress kTailnetV6{"fd7a:115c:a1e0::1", "tailscale0"};
inline constexpr std::uint16_t kPort = 59590;
inline constexpr std::string_view kFingerprint = "AA:BB:CC:DD:EE:FF:00:11:22:33";

// A listener on virtual time with fake sockets, resolver, advertiser and
// runtime. The main executor and the listener queue share one scheduler.
class ListenerFixture : public ::testing::Test {
 protected:
  // The callbacks capture `this` and read the members when called, so a test can change
  // accessibilityTrusted, pairingOpen or permissions after construction.
  explicit ListenerFixture(network::CompanionListenerLimits limits = network::CompanionListenerLimits::standard()) {
    resolver->setAddresses({kTailnetV4});
    auto dependencies = bareDependencies();
    dependencies.hardwareModel = "Test Model 1";
    dependencies.accessibilityTrusted = [this] { return accessibilityTrusted; };
    listener = network::CompanionListener::create(std::move(dependencies), limits);
    listener->setSecureRuntime(runtime);
    listener->setPairingStatus([this] { return pairingOpen; });
    listener->setPermissionSource([this] {
      // Counts the reads, so a test can tell whether the listener asked again.
      ++permissionRefreshes;
      return permissions;
    });
  }

  // The fixture's executors, clock and fakes; nothing else.
  network::CompanionListener::Dependencies bareDependencies() {
    // The executors and the clock go in as raw pointers into this fixture, so a listener built
    // from these must not be used after it.
    network::CompanionListener::Dependencies dependencies;
    dependencies.mainExecutor = &main;
    dependencies.queue = &queue;
    dependencies.clock = &scheduler;
    dependencies.addressResolver = resolver;
    dependencies.listenerFactory = factory;
    dependencies.advertiser = advertiser;
    return dependencies;
  }

  static network::CompanionListenerConfiguration configuration(std::uint16_t port = kPort) {
    return {true, port, "Studio"};
  }

  static protocol::CompanionHello helloTemplate() {
    return protocol::CompanionHello("Studio", std::string(kFingerprint), protocol::advertisedCapabilities(true), true);
  }

  // Starts with the resolver's addresses; every address listener becomes
  // ready unless `ready` is false.
  void startListening(bool ready = true) {
    auto started = listener->start(configuration(), helloTemplate());
    // A failed ASSERT leaves this function alone; the calling test runs on.
    ASSERT_TRUE(started.hasValue()) << started.error().description;
    // Runs what start queued, so that listeners made by that work are in made() before the loop
    // below.
    settle();
    if (ready) {
      for (const auto& made : factory->made()) made->emit(network::ConnectionListenerEvent::ready());
      settle();
    }
  }

  void settle() { scheduler.runUntilIdle(); }
  void advance(std::chrono::nanoseconds by) { scheduler.advance(by); }

  // A peer connects through the first address listener; returns the
  // server side of the connection.
  std::shared_ptr<InMemoryConnection> connect(const std::string& peer = "100.64.0.2",
                                              FakeConnectionListener* through = nullptr) {
    // The local endpoint is the IPv4 one even when `through` is another listener. Without
    // `through`, made() must not be empty, since front() is taken from it.
    auto connection = InMemoryConnection::create(network::NetworkEndpoint::hostPort(peer, 51000),
                                                 network::NetworkEndpoint::hostPort(kTailnetV4.address, kPort));
    (through ? through : factory->made().front().get())->accept(connection);
    settle();
    return connection;
  }

  // Members are built in this order: the scheduler has to exist before it makes executors, and
  // `main` before the scope that enters it.
  base::ManualScheduler scheduler;
  base::ManualExecutor& main = scheduler.makeExecutor();
  base::ManualExecutor::Scope onMain{main};  // the test body calls as the app would
  base::ManualExecutor& queue = scheduler.makeExecutor();
  std::shared_ptr<FakeTailnetAddressResolver> resolver = std::make_shared<FakeTailnetAddressResolver>();
  std::shared_ptr<FakeConnectionListenerFactory> factory = std::make_shared<FakeConnectionListenerFactory>();
  std::shared_ptr<FakeBonjourAdvertiser> advertiser = std::make_shared<FakeBonjourAdvertiser>();
  std::shared_ptr<FakeConnectionRuntime> runtime = std::make_shared<FakeConnectionRuntime>();
  CapturedCategoryLog log{"listener"};
  bool accessibilityTrusted = true;
  bool pairingOpen = false;
  network::CompanionPermissionSnapshot permissions;
  int permissionRefreshes = 0;
  // Declared last, so this reference is dropped first, while the executors and fakes still exist.
  std::shared_ptr<network::CompanionListener> listener;
};

}  // namespace tandrel::testing
