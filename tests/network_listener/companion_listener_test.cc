// The listener's lifecycle, aggregate state, recovery test, refresh and
// advertisement, on virtual time with fake sockets.

#include <gtest/gtest.h>

#include "listener_fixture.h"

namespace tandrel::testing {
namespace {

using network::CompanionListenerStartError;
using network::CompanionListenerState;
using network::ConnectionListenerEvent;
using std::chrono::milliseconds;
using std::chrono::seconds;

using CompanionListenerTest = ListenerFixture;

// Counts which clock each delayed task asks for; runs them on `inner`.
class ClockRecordingExecutor final : public base::Executor {
 public:
  // Keeps a reference, so the inner executor has to outlive this one.
  explicit ClockRecordingExecutor(base::Executor& inner) : inner_(inner) {}
  void post(Work work) override { inner_.post(std::move(work)); }
  base::DelayedTask postAfter(Duration delay, Work work) override {
    ++uptimeDelays;
    return inner_.postAfter(delay, std::move(work));
  }
  // Forwards to the same inner call as postAfter(), so both kinds of delay run on the one virtual
  // clock and just the counters tell them apart.
  base::DelayedTask postAfterContinuous(Duration delay, Work work) override {
    ++continuousDelays;
    return inner_.postAfter(delay, std::move(work));
  }
  bool isCurrent() const override { return inner_.isCurrent(); }

  int uptimeDelays = 0;
  int continuousDelays = 0;

 private:
  base::Executor& inner_;
};

// The deadlines and the readiness pass count time that passes while the
// machine is suspended.
TEST_F(CompanionListenerTest, DeadlinesAndTheReadinessLoopRunOnTheContinuousClock) {
  // Declared before the listener that gets a pointer to it, so it is destroyed after that
  // listener.
  ClockRecordingExecutor recording(main);
  auto dependencies = bareDependencies();
  dependencies.mainExecutor = &recording;
  auto own = network::CompanionListener::create(std::move(dependencies));
  ASSERT_TRUE(own->start(configuration(), helloTemplate()).hasValue());
  settle();
  factory->made().back()->emit(ConnectionListenerEvent::ready());
  settle();
  EXPECT_EQ(recording.continuousDelays, 1);  // the readiness pass
  auto connection = InMemoryConnection::create(network::NetworkEndpoint::hostPort("100.64.0.2", 51000),
                                               network::NetworkEndpoint::hostPort(kTailnetV4.address, kPort));
  factory->made().back()->accept(connection);
  settle();
  EXPECT_EQ(recording.continuousDelays, 2);  // and the first deadline
  // Each readiness pass schedules the next one a second later, so 3 s add three delays: 2 + 3 = 5.
  // The connection's deadline of 10 s is not reached and adds nothing.
  advance(seconds(3));
  EXPECT_EQ(recording.continuousDelays, 5);  // three more passes
  EXPECT_EQ(recording.uptimeDelays, 0);
  own->stop();
}

// Creating a listener has no side effects; reading addresses and opening sockets wait for start().
// A stopped listener already asks for recovery.
TEST_F(CompanionListenerTest, NewListenerIsStoppedAndTouchesNothing) {
  EXPECT_EQ(*listener->state(), CompanionListenerState::stopped());
  EXPECT_EQ(resolver->callCount(), 0);
  EXPECT_TRUE(factory->made().empty());
  EXPECT_TRUE(advertiser->setCalls().empty());
  EXPECT_TRUE(listener->needsRecovery());
}

TEST_F(CompanionListenerTest, StartCreatesOneStartedListenerPerAddressInResolverOrder) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  startListening(false);
  ASSERT_EQ(factory->made().size(), 2u);
  EXPECT_EQ(factory->made()[0]->address(), kTailnetV4);
  EXPECT_EQ(factory->made()[1]->address(), kTailnetV6);
  for (const auto& made : factory->made()) {
    EXPECT_TRUE(made->isStarted());
    EXPECT_EQ(made->port(), kPort);
  }
  // A started socket counts as starting until it reports ready, so the state does not move on by
  // itself.
  EXPECT_EQ(*listener->state(), CompanionListenerState::starting());
}

TEST_F(CompanionListenerTest, StartWithConnectionsDisabled) {
  // Given a value beforehand to show that a start with connections disabled leaves the counter
  // alone.
  listener->rejectedConnectionCount() = 3;
  // The first field turns connections off. That is a successful start that opens nothing, not an
  // error.
  auto started = listener->start({false, kPort, "Studio"}, helloTemplate());
  EXPECT_TRUE(started.hasValue());
  EXPECT_EQ(*listener->state(), CompanionListenerState::stopped());
  EXPECT_TRUE(factory->made().empty());
  EXPECT_FALSE(*listener->isLocalNetworkDenied());
  EXPECT_EQ(*listener->rejectedConnectionCount(), 3);
}

TEST_F(CompanionListenerTest, StartWithoutTailnetAddressWaits) {
  resolver->setAddresses({});
  auto started = listener->start(configuration(), helloTemplate());
  ASSERT_FALSE(started.hasValue());
  EXPECT_EQ(started.error(), CompanionListenerStartError::tailnetInterfaceUnavailable());
  EXPECT_EQ(*listener->state(), CompanionListenerState::waitingForTailnet());
  // While there is no tailnet address a new attempt could not succeed, so no recovery is asked
  // for. It is as soon as the resolver finds an address, without any call to the listener in
  // between.
  EXPECT_FALSE(listener->needsRecovery());
  resolver->setAddresses({kTailnetV4});
  EXPECT_TRUE(listener->needsRecovery());
}

TEST_F(CompanionListenerTest, StartWithPortZeroIsAnInvalidPort) {
  auto started = listener->start(configuration(0), helloTemplate());
  ASSERT_FALSE(started.hasValue());
  EXPECT_EQ(started.error(), CompanionListenerStartError::invalidPort());
  EXPECT_EQ(*listener->state(), CompanionListenerState::stopped());
  EXPECT_TRUE(factory->made().empty());
}

TEST_F(CompanionListenerTest, PortZeroOnARunningListenerKeepsItRunning) {
  startListening();
  auto connection = connect();
  // A copy, taken so that the state after the failed start can be compared with it.
  const auto before = *listener->state();
  ASSERT_EQ(before.kind, CompanionListenerState::Kind::ready);

  // The port is checked before the running sockets are stopped. In the other order a bad setting
  // would cut off the open connection and withdraw the service, as an ordinary restart does.
  auto started = listener->start(configuration(0), helloTemplate());
  settle();
  ASSERT_FALSE(started.hasValue());
  EXPECT_EQ(started.error(), CompanionListenerStartError::invalidPort());
  EXPECT_EQ(*listener->state(), before);
  ASSERT_EQ(factory->made().size(), 1u);
  EXPECT_EQ(factory->made()[0]->cancelCount(), 0);
  EXPECT_FALSE(connection->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 1);
  EXPECT_TRUE(advertiser->withdrawCount() == 0);
}

TEST_F(CompanionListenerTest, CreationErrorIsReturnedAndNothingListens) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  // The first address succeeds and the second fails, so one socket has been created when the error
  // occurs. It is dropped without being started, which shows that starting waits until each
  // address has its socket.
  factory->failCreation(kTailnetV6.address, "Invalid argument");
  auto started = listener->start(configuration(), helloTemplate());
  ASSERT_FALSE(started.hasValue());
  EXPECT_EQ(started.error(), CompanionListenerStartError::listenerCreationFailed("Invalid argument"));
  EXPECT_EQ(*listener->state(), CompanionListenerState::stopped());
  ASSERT_EQ(factory->made().size(), 1u);
  EXPECT_FALSE(factory->made()[0]->isStarted()) << "dropped unstarted";
  EXPECT_TRUE(advertiser->setCalls().empty());
}

TEST_F(CompanionListenerTest, AggregateStateFollowsTheAddressListeners) {
  struct Event {
    std::size_t listener;
    ConnectionListenerEvent event;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    CompanionListenerState expected;
  };
  const auto v4 = kTailnetV4.address;
  const auto v6 = kTailnetV6.address;
  // One ready socket is enough for ready, with the ready addresses in list order and not in order
  // of their reports. With none ready, one that has not failed gives starting. If all have failed,
  // the message is that of the first in the list: "second" is reported earlier, but "first"
  // belongs to index 0 and wins.
  const std::vector<Case> cases = {
      {"nothing reported yet", {}, CompanionListenerState::starting()},
      {"one ready, one starting", {{1, ConnectionListenerEvent::ready()}}, CompanionListenerState::ready({v6}, kPort)},
      {"both ready in list order",
       {{1, ConnectionListenerEvent::ready()}, {0, ConnectionListenerEvent::ready()}},
       CompanionListenerState::ready({v4, v6}, kPort)},
      {"one fails while the other is ready",
       {{0, ConnectionListenerEvent::ready()}, {1, ConnectionListenerEvent::ready()},
        {1, ConnectionListenerEvent::failed("Network is down")}},
       CompanionListenerState::ready({v4}, kPort)},
      {"one fails while the other starts",
       {{0, ConnectionListenerEvent::failed("Address already in use")}},
       CompanionListenerState::starting()},
      {"all failed: the first one's message",
       {{1, ConnectionListenerEvent::failed("second")}, {0, ConnectionListenerEvent::failed("first")}},
       CompanionListenerState::failed("first")},
      {"waiting counts as starting",
       {{0, ConnectionListenerEvent::ready()}, {0, ConnectionListenerEvent::waiting("Network is down")}},
       CompanionListenerState::starting()},
      {"setup after ready goes back to starting",
       {{0, ConnectionListenerEvent::ready()}, {0, ConnectionListenerEvent::setup()}},
       CompanionListenerState::starting()},
      {"cancelled changes nothing",
       {{0, ConnectionListenerEvent::ready()}, {0, ConnectionListenerEvent::cancelled()}},
       CompanionListenerState::ready({v4}, kPort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before the dependencies are gathered, so that made()[0] and made()[1] are the
    // sockets of this case and not those of an earlier one.
    factory = std::make_shared<FakeConnectionListenerFactory>();
    // A fresh listener per case over the same fakes.
    auto caseListener = network::CompanionListener::create(bareDependencies());
    resolver->setAddresses({kTailnetV4, kTailnetV6});
    ASSERT_TRUE(caseListener->start(configuration(), helloTemplate()).hasValue());
    settle();
    // Events are emitted in table order, which several cases depend on: ready followed by waiting
    // gives starting, while the reverse would give ready.
    for (const auto& e : c.events) factory->made()[e.listener]->emit(e.event);
    settle();
    EXPECT_EQ(*caseListener->state(), c.expected) << caseListener->state()->statusText();
  }
}

TEST_F(CompanionListenerTest, ReadyAndFailureAreLogged) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  startListening(false);
  factory->made()[0]->emit(ConnectionListenerEvent::ready());
  factory->made()[1]->emit(ConnectionListenerEvent::failed("Address already in use"));
  settle();
  EXPECT_TRUE(log.contains(base::LogLevel::info, "Listening on 100.64.0.1:59590"));
  EXPECT_TRUE(log.contains(base::LogLevel::error, "Listener on fd7a:115c:a1e0::1 failed: Address already in use"));
}

TEST_F(CompanionListenerTest, ReportsOfARemovedListenerAreIgnored) {
  startListening();
  auto old = factory->made()[0];
  resolver->setAddresses({{"100.64.0.9", "tailscale0"}});
  listener->refreshAddressListeners();
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::starting());
  // A late report must not count for the socket that took the old one's place; otherwise the
  // listener would claim to be ready on an address that has not reported.
  old->emit(ConnectionListenerEvent::ready());
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::starting());
}

TEST_F(CompanionListenerTest, AFailedListenerClosesOnlyItsConnectionsAndIsReplacedByRefresh) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  startListening();
  auto first = factory->made()[0];
  auto second = factory->made()[1];
  // The second argument chooses the socket on which the connection arrives, and that decides which
  // failure will close it.
  auto onFirst = connect("100.64.0.2", first.get());
  auto onSecond = connect("100.64.0.3", second.get());
  ASSERT_EQ(*listener->activeConnectionCount(), 2);

  second->emit(ConnectionListenerEvent::failed("Network is down"));
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV4.address}, kPort));
  EXPECT_TRUE(onSecond->isCancelled());
  EXPECT_FALSE(onFirst->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 1);
  EXPECT_EQ(second->cancelCount(), 0) << "a failed listener stays until a refresh";

  // The address itself has not changed. The refresh replaces the socket because it failed, and
  // leaves the healthy one and its connection alone.
  listener->refreshAddressListeners();
  settle();
  EXPECT_EQ(second->cancelCount(), 1);
  EXPECT_TRUE(log.contains(base::LogLevel::info, "Stopped listening on fd7a:115c:a1e0::1"));
  ASSERT_EQ(factory->made().size(), 3u);
  // Index 2, because the factory keeps the sockets it made earlier in its list, cancelled ones
  // included.
  auto replacement = factory->made()[2];
  EXPECT_EQ(replacement->address(), kTailnetV6);
  EXPECT_TRUE(replacement->isStarted());
  replacement->emit(ConnectionListenerEvent::ready());
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV4.address, kTailnetV6.address}, kPort));
  EXPECT_FALSE(onFirst->isCancelled());
}

// With the last socket gone the whole listener enters failed, which closes every connection and
// stops the runtime, whereas the failure of one socket among several closes just its own.
TEST_F(CompanionListenerTest, EveryListenerFailedCancelsEverything) {
  startListening();
  auto connection = connect();
  factory->made()[0]->emit(ConnectionListenerEvent::failed("Address already in use"));
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::failed("Address already in use"));
  EXPECT_EQ(listener->state()->statusText(), "Error \u00B7 Address already in use");
  EXPECT_TRUE(connection->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  EXPECT_EQ(runtime->stopCount(), 2) << "once at start's stop, once on entering failed";
  EXPECT_TRUE(listener->needsRecovery());
}

TEST_F(CompanionListenerTest, NeedsRecoveryTable) {
  struct Case {
    const char* name;
    bool makeReady;
    std::chrono::nanoseconds waited;
    bool keepAddress;
    bool expected;
  };
  // Ready can last any time, 100 s here, as long as an address exists. Starting is given 15 s: at
  // 14.9 s it may still succeed, at 15 s it counts as stuck. A lost address asks for recovery at
  // once in both states.
  const Case cases[] = {
      {"ready with an address", true, seconds(100), true, false},
      {"ready without an address", true, seconds(0), false, true},
      {"starting for 14.9 s", false, milliseconds(14'900), true, false},
      {"starting for 15 s", false, seconds(15), true, true},
      {"starting without an address", false, seconds(0), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->setAddresses({kTailnetV4});
    startListening(c.makeReady);
    advance(c.waited);
    if (!c.keepAddress) resolver->setAddresses({});
    EXPECT_EQ(listener->needsRecovery(), c.expected) << listener->state()->statusText();
    // The difference is taken because needsRecovery() just above may have read the addresses too.
    // The combined call must decide on a single reading, so that the refresh and the answer cannot
    // see different addresses.
    const int reads = resolver->callCount();
    EXPECT_EQ(listener->refreshAndNeedsRecovery(), c.expected) << "with the refresh";
    EXPECT_EQ(resolver->callCount() - reads, 1) << "on one reading of the addresses";
    // Stopped and settled so that the next case enters starting anew and its waiting time begins
    // at zero.
    listener->stop();
    settle();
  }
  // The last case left the resolver without addresses. A stopped listener asks for recovery even
  // then, unlike one that is waiting for the tailnet.
  EXPECT_TRUE(listener->needsRecovery()) << "stopped";
  EXPECT_TRUE(listener->refreshAndNeedsRecovery()) << "stopped";
}

TEST_F(CompanionListenerTest, ReenteringStartingRestartsTheRecoveryClock) {
  startListening();
  // These 20 s are spent in ready and must not count. Measured from the start, the listener would
  // be past 15 s at the first check below, where it has been starting again for just 14 s.
  advance(seconds(20));
  factory->made()[0]->emit(ConnectionListenerEvent::waiting("Network is down"));
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::starting());
  advance(seconds(14));
  EXPECT_FALSE(listener->needsRecovery());
  advance(seconds(1));
  EXPECT_TRUE(listener->needsRecovery());
}

TEST_F(CompanionListenerTest, StopTearsDownAndKeepsTheCounters) {
  startListening();
  // This refusal raises the rejected count to 1, so that the check after stop() can tell a kept
  // counter from one that was reset.
  auto connection = connect("10.0.0.5");  // refused: not on the tailnet
  auto held = connect();
  ASSERT_EQ(*listener->rejectedConnectionCount(), 1);
  listener->stop();
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::stopped());
  EXPECT_EQ(factory->made()[0]->cancelCount(), 1);
  EXPECT_TRUE(held->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  EXPECT_EQ(*listener->rejectedConnectionCount(), 1);
  EXPECT_FALSE(advertiser->current());
  EXPECT_FALSE(listener->publishedTXT());
}

TEST_F(CompanionListenerTest, RefreshChangesNothingWhenStoppedOrWithoutAddresses) {
  listener->refreshAddressListeners();
  EXPECT_EQ(resolver->callCount(), 0) << "stopped: the resolver is not even asked";
  startListening();
  // An empty reading does not close the sockets, so the state stays ready on an address that the
  // resolver no longer reports. needsRecovery() is where a caller learns of the loss.
  resolver->setAddresses({});
  listener->refreshAddressListeners();
  settle();
  EXPECT_EQ(factory->made()[0]->cancelCount(), 0);
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV4.address}, kPort));
  EXPECT_TRUE(listener->needsRecovery()) << "the lost tailnet shows here";
}

TEST_F(CompanionListenerTest, RefreshFollowsRemovedAndAddedAddresses) {
  startListening();
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  listener->refreshAddressListeners();
  settle();
  ASSERT_EQ(factory->made().size(), 2u);
  // The added socket exists but has not reported, so it is missing from the ready addresses until
  // its own event arrives.
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV4.address}, kPort));
  factory->made()[1]->emit(ConnectionListenerEvent::ready());
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV4.address, kTailnetV6.address}, kPort));

  resolver->setAddresses({kTailnetV6});
  listener->refreshAddressListeners();
  settle();
  // The socket of the address that disappeared is cancelled, while the one for the remaining
  // address is carried over and keeps the state at ready.
  EXPECT_EQ(factory->made()[0]->cancelCount(), 1);
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV6.address}, kPort));
}

TEST_F(CompanionListenerTest, RefreshMatchesAddressAndInterfaceName) {
  startListening();
  // Address and interface name together identify a socket. The same address on another interface
  // therefore means a new socket, and the old one is cancelled.
  resolver->setAddresses({{kTailnetV4.address, "tailscale1"}});
  listener->refreshAddressListeners();
  settle();
  ASSERT_EQ(factory->made().size(), 2u);
  EXPECT_EQ(factory->made()[0]->cancelCount(), 1);
  EXPECT_EQ(factory->made()[1]->address().interfaceName, "tailscale1");
}

TEST_F(CompanionListenerTest, RefreshLogsACreationErrorAndSkipsThatAddress) {
  startListening();
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  factory->failCreation(kTailnetV6.address, "Invalid argument");
  listener->refreshAddressListeners();
  settle();
  EXPECT_TRUE(log.contains(base::LogLevel::error, "Listener on fd7a:115c:a1e0::1 could not be created: Invalid argument"));
  // Still one socket: the failed creation added none, and the existing one keeps running with the
  // state unchanged.
  EXPECT_EQ(factory->made().size(), 1u);
  EXPECT_EQ(*listener->state(), CompanionListenerState::ready({kTailnetV4.address}, kPort));
}

TEST_F(CompanionListenerTest, RefreshThatLeavesNoListenerFails) {
  startListening();
  auto connection = connect();
  // The old address is gone and the new one cannot be opened, which leaves no socket at all. The
  // state takes the creation error as its message, and the open connection is closed as in any
  // other entry into failed.
  resolver->setAddresses({kTailnetV6});
  factory->failCreation(kTailnetV6.address, "Invalid argument");
  listener->refreshAddressListeners();
  settle();
  EXPECT_EQ(*listener->state(), CompanionListenerState::failed("Invalid argument"));
  EXPECT_TRUE(connection->isCancelled());
  EXPECT_TRUE(listener->needsRecovery());
}

TEST_F(CompanionListenerTest, NewConnectionOfARemovedListenerIsCancelled) {
  startListening();
  auto old = factory->made()[0];
  resolver->setAddresses({kTailnetV6});
  listener->refreshAddressListeners();
  settle();
  // The peer's address is within the tailnet, so the cancel comes from the socket's removal. That
  // is why the connection is not counted as rejected.
  auto late = connect("100.64.0.2", old.get());
  EXPECT_TRUE(late->isCancelled());
  EXPECT_FALSE(late->isStarted());
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  EXPECT_EQ(*listener->rejectedConnectionCount(), 0);
}

TEST_F(CompanionListenerTest, AdvertisesTheService) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  permissions = {true, false};
  // No socket has reported ready here, and the service is advertised all the same.
  startListening(false);
  ASSERT_TRUE(advertiser->current());
  const auto& service = *advertiser->current();
  EXPECT_EQ(service.name, "Studio");
  EXPECT_EQ(service.type, "_tandrel._tcp");
  EXPECT_EQ(service.port, kPort);
  // The whole map is compared, so an extra key fails the test as well as a missing one. The host
  // is the first of the two addresses, the port is the configured one as decimal text, and the
  // permissions {true, false} give "1".
  std::map<std::string, std::string> expected{
      {"tailnet-host", "100.64.0.1"}, {"port", "59590"}, {"fingerprint", std::string(kFingerprint)},
      {"version", "2"}, {"perm", "1"}, {"pair", "closed"}, {"model", "Test Model 1"}};
  EXPECT_EQ(service.txt, expected);
  EXPECT_EQ(listener->publishedTXT(), expected);
}

TEST_F(CompanionListenerTest, PermissionBitsAndPairingInTheRecord) {
  struct Case {
    network::CompanionPermissionSnapshot permissions;
    bool pairingOpen;
    const char* perm;
    const char* pair;
  };
  // The first permission adds 1 and the second adds 2, so both together give "3". Pairing has a
  // key of its own and does not touch the number.
  const Case cases[] = {
      {{false, false}, false, "0", "closed"},
      {{true, false}, true, "1", "open"},
      {{false, true}, false, "2", "closed"},
      {{true, true}, true, "3", "open"},
  };
  startListening();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.perm) + c.pair);
    permissions = c.permissions;
    pairingOpen = c.pairingOpen;
    // The sources are read again by the next readiness pass, which comes within this second.
    advance(seconds(1));
    ASSERT_TRUE(advertiser->current());
    EXPECT_EQ(advertiser->current()->txt.at("perm"), c.perm);
    EXPECT_EQ(advertiser->current()->txt.at("pair"), c.pair);
  }
}

TEST_F(CompanionListenerTest, ReadinessPassesSetTheServiceOnlyWhenTheRecordChanges) {
  startListening();
  ASSERT_EQ(advertiser->setCalls().size(), 1u);
  // Taken as a starting value because start-up may have refreshed the permissions already.
  int refreshesBefore = permissionRefreshes;
  advance(seconds(5));
  EXPECT_EQ(permissionRefreshes - refreshesBefore, 5) << "one permission check per pass";
  EXPECT_EQ(advertiser->setCalls().size(), 1u);

  // Changed right after a pass. At 999 ms the advertisement is still the old one, and the last
  // millisecond completes the second and brings the pass that sees the change.
  permissions.screenRecordingGranted = true;
  advance(milliseconds(999));
  EXPECT_EQ(advertiser->setCalls().size(), 1u) << "the next pass is 1 s after the previous one";
  advance(milliseconds(1));
  ASSERT_EQ(advertiser->setCalls().size(), 2u);
  EXPECT_EQ(advertiser->setCalls().back().txt.at("perm"), "1");

  pairingOpen = true;
  advance(seconds(1));
  ASSERT_EQ(advertiser->setCalls().size(), 3u);
  EXPECT_EQ(advertiser->setCalls().back().txt.at("pair"), "open");
}

TEST_F(CompanionListenerTest, NoModelKeyWithoutAHardwareModel) {
  // Built without a hardware model and without sources for permissions and pairing. The model key
  // is then left out, while the other two fall back to "0" and "closed".
  auto bare = network::CompanionListener::create(bareDependencies());
  ASSERT_TRUE(bare->start(configuration(), helloTemplate()).hasValue());
  // Nothing is settled or advanced after start(), so the first record has to be set before start()
  // returns.
  ASSERT_TRUE(advertiser->current());
  EXPECT_EQ(advertiser->current()->txt.count("model"), 0u);
  EXPECT_EQ(advertiser->current()->txt.at("perm"), "0") << "no permission source";
  EXPECT_EQ(advertiser->current()->txt.at("pair"), "closed") << "no pairing source";
}

TEST_F(CompanionListenerTest, StoppingTheFirstListenerMovesTheServiceToTheNewFirst) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  startListening();
  ASSERT_EQ(advertiser->setCalls().size(), 1u);
  // The service belongs to the first socket in the list. When that one goes, the service is
  // withdrawn once and set again with the address of the new first socket.
  resolver->setAddresses({kTailnetV6});
  listener->refreshAddressListeners();
  settle();
  ASSERT_EQ(advertiser->setCalls().size(), 2u);
  EXPECT_EQ(advertiser->setCalls().back().txt.at("tailnet-host"), kTailnetV6.address);

  EXPECT_EQ(advertiser->withdrawCount(), 1);
}

TEST_F(CompanionListenerTest, ANewFirstListenerGetsTheServiceEvenWithAnEqualRecord) {
  startListening();
  ASSERT_EQ(advertiser->setCalls().size(), 1u);
  // The same address on a renamed interface: a new first listener whose
  // record equals the old one.
  resolver->setAddresses({{kTailnetV4.address, "tailscale1"}});
  listener->refreshAddressListeners();
  settle();
  // A readiness pass skips a record that has not changed, but that shortcut must not apply when
  // the first socket is a new one: the old service went with the old socket, and nothing would be
  // advertised.
  ASSERT_EQ(advertiser->setCalls().size(), 2u);
  EXPECT_EQ(advertiser->setCalls()[1], advertiser->setCalls()[0]);
  ASSERT_TRUE(advertiser->current());
}

TEST_F(CompanionListenerTest, TxtAddressIsTheFirstListenersWhateverItsState) {
  resolver->setAddresses({kTailnetV4, kTailnetV6});
  startListening(false);
  factory->made()[0]->emit(ConnectionListenerEvent::failed("Address already in use"));
  factory->made()[1]->emit(ConnectionListenerEvent::ready());
  settle();
  // Lets a readiness pass rebuild the record after the failure. The host stays that of the first
  // socket, although the second is the one that is ready.
  advance(seconds(1));
  EXPECT_EQ(advertiser->current()->txt.at("tailnet-host"), kTailnetV4.address);
}

TEST_F(CompanionListenerTest, StartWhileRunningRestarts) {
  startListening();
  auto held = connect();
  // A second start with a valid configuration first tears down the running sockets and their
  // connections. The new socket then has to report ready itself, so the state is back at starting.
  startListening(false);
  EXPECT_EQ(factory->made()[0]->cancelCount(), 1);
  EXPECT_TRUE(held->isCancelled());
  ASSERT_EQ(factory->made().size(), 2u);
  EXPECT_EQ(*listener->state(), CompanionListenerState::starting());
}

TEST_F(CompanionListenerTest, DestroyingTheListenerEndsItsSocketsAndLoop) {
  startListening();
  auto held = connect();
  // The test holds its own references to the socket and the connection, so both can still be
  // inspected after the listener is gone.
  auto made = factory->made()[0];
  listener.reset();
  settle();
  EXPECT_EQ(made->cancelCount(), 1);
  EXPECT_TRUE(held->isCancelled());
  advance(seconds(20));  // past every cancelled deadline
  // An empty scheduler shows that the readiness pass, which otherwise schedules its own successor
  // each second, ended with the listener.
  EXPECT_EQ(scheduler.pendingCount(), 0u) << "no readiness pass survives";
}

}  // namespace
}  // namespace tandrel::testing
