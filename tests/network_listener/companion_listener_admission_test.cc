// Admission of connections, handshake deadlines, leases and the hello, on
// virtual time with in-memory connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "listener_fixture.h"

namespace tandrel::testing {
namespace {

using network::CompanionServerHandshakeProgress;
using network::ConnectionListenerEvent;
using Progress = CompanionServerHandshakeProgress;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kLimitText =
    "Connection from 100.64.0.30:51000 rejected: concurrent connection limit reached.";

// acceptedID() relies on the runtime's list being in order of admission. A refused connection
// takes no index there, so a test that mixes refusals with admissions has to count the admitted
// ones itself.
class CompanionListenerAdmissionTest : public ListenerFixture {
 protected:
  // The listener is brought to ready before each test, so its first fake socket exists and tests
  // can hand connections straight to factory->made()[0].
  void SetUp() override { startListening(); }

  // The id under which the runtime got the connection.
  base::Uuid acceptedID(std::size_t index = 0) const { return runtime->accepted().at(index); }
};

TEST_F(CompanionListenerAdmissionTest, AdmittedConnectionGetsTheHelloAndGoesToTheRuntime) {
  auto connection = connect();
  EXPECT_TRUE(connection->isStarted());
  EXPECT_EQ(*listener->activeConnectionCount(), 1);
  ASSERT_EQ(runtime->accepted().size(), 1u);
  EXPECT_EQ(runtime->sessions().at(acceptedID()), connection);

  // The expected hello is built separately and compared in its encoded form, which checks each
  // byte of the frame and not just the decoded fields.
  protocol::CompanionHello expected("Studio", std::string(kFingerprint), protocol::advertisedCapabilities(true), true,
                                    "Test Model 1");
  ASSERT_EQ(connection->sentMessages().size(), 1u);
  EXPECT_EQ(connection->sentMessages()[0], *expected.encodedFrame());
  EXPECT_EQ(connection->receiveCallCount(), 0u) << "the listener never reads";
}

// Trust is read anew for each connection. The flag changes between the two connects and both
// hellos are decoded afterwards, so a value kept from the start would give both the same
// capabilities and fail one of the checks.
TEST_F(CompanionListenerAdmissionTest, HelloCapabilitiesFollowTrustAtReadyTime) {
  accessibilityTrusted = false;
  auto untrusted = connect();
  accessibilityTrusted = true;
  auto trusted = connect();
  // The JSON starts after a prefix of 4 bytes, so the unit must hold at least that many, and the
  // dereference expects decoding to succeed.
  auto decode = [](const base::Bytes& unit) {
    std::string json(unit.begin() + 4, unit.end());
    return *protocol::CompanionHello::decode(json);
  };
  auto withoutTrust = decode(untrusted->sentMessages().at(0));
  auto withTrust = decode(trusted->sentMessages().at(0));
  auto has = [](const protocol::CompanionHello& hello) {
    return std::find(hello.capabilities.begin(), hello.capabilities.end(),
                     protocol::CompanionCapability::accessibilityInput) != hello.capabilities.end();
  };
  EXPECT_FALSE(has(withoutTrust));
  EXPECT_TRUE(has(withTrust));
  EXPECT_EQ(withTrust.hardwareModel, "Test Model 1");
  EXPECT_EQ(withTrust.machineName, "Studio");
}

TEST_F(CompanionListenerAdmissionTest, PeerOutsideTheTailnetIsRefusedSilently) {
  struct Case {
    const char* name;
    network::NetworkEndpoint remote;
  };
  const Case cases[] = {
      {"private IPv4", network::NetworkEndpoint::hostPort("10.200.0.2", 5000)},
      {"just below the range", network::NetworkEndpoint::hostPort("100.63.255.255", 5000)},
      {"IPv6 outside the prefix", network::NetworkEndpoint::hostPort("fd7a:115c:a1e1::1", 5000)},
      {"a name", network::NetworkEndpoint::hostPort("peer.example", 5000)},
      {"a unix path", network::NetworkEndpoint::unixPath("/tmp/x")},
  };
  int rejected = 0;
  // Drops what was logged during start-up, because the last check wants an empty log.
  log.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because the cases give whole endpoints, among them a Unix path, and not just
    // an address as connect() takes it.
    auto connection = InMemoryConnection::create(c.remote, network::NetworkEndpoint::hostPort("100.64.0.1", kPort));
    factory->made()[0]->accept(connection);
    settle();
    EXPECT_TRUE(connection->isCancelled());
    EXPECT_FALSE(connection->isStarted());
    EXPECT_TRUE(connection->sentMessages().empty()) << "closed before any byte";
    // The count runs on over the cases, from 1 for the first to 5 for the last, so the expected
    // value is raised in the same expression.
    EXPECT_EQ(*listener->rejectedConnectionCount(), ++rejected);
  }
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  EXPECT_TRUE(log.lines().empty()) << "refused without a log line";
}

TEST_F(CompanionListenerAdmissionTest, AFloodFromOnePeerIsSummarisedNotLoggedLineByLine) {
  std::vector<std::shared_ptr<InMemoryConnection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect("100.64.0." + std::to_string(10 + i)));
  // Authenticated connections are never evicted: the flood is refused.
  for (std::size_t i = 0; i < 8; ++i) listener->handleHandshakeProgress(Progress::authenticated, acceptedID(i));
  log.clear();
  for (int i = 0; i < 2000; ++i) connect("100.64.0.30");
  connect("fd7a:115c:a1e0::30");
  // 2000 refusals from the IPv4 peer and one from the IPv6 peer. Each peer's first refusal is
  // logged in full, which gives the two lines.
  EXPECT_EQ(*listener->rejectedConnectionCount(), 2001);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.count(kLimitText), 1u);
  EXPECT_EQ(log.count("Connection from [fd7a:115c:a1e0::30]:51000 rejected: concurrent connection limit reached."), 1u);

  // The end of the window brings out the summary: 2000 refusals less the one logged in full leaves
  // 1999. The IPv6 peer was refused once, has nothing left to summarise and adds no line, hence 2
  // + 1.
  advance(network::ConnectionRefusalLog::kWindow);
  settle();
  EXPECT_EQ(log.count("1999 more connections from 100.64.0.30 within 10 s: "
                      "1999 rejected: concurrent connection limit reached."),
            1u);
  EXPECT_EQ(log.lines().size(), 2u + 1u);
}

// The menu rebuilds on each notification of the count: a flood that swaps
// one connection for another at the limit, or is refused there, leaves the
// count at 8 and so tells it nothing.
TEST_F(CompanionListenerAdmissionTest, AFloodAtTheLimitNotifiesTheCountOnlyWhenItMoves) {
  // Two connections from each of four addresses fill the 8 slots without meeting the limit per
  // address. None is authenticated, so the flood below finds connections it can displace.
  for (int n = 1; n <= 4; ++n) {
    connect("100.64.1." + std::to_string(n));
    connect("100.64.1." + std::to_string(n));
  }
  ASSERT_EQ(*listener->activeConnectionCount(), 8);
  std::vector<std::int64_t> heard;
  auto subscription = listener->activeConnectionCount().subscribe([&](std::int64_t count) { heard.push_back(count); });
  heard.clear();  // the value at subscription
  // 50 rounds over 20 addresses make 1000 attempts. Each swap has to reach the count as one step:
  // if the eviction and the admission were published apart, a 7 or a 9 would turn up in `heard`.
  for (int round = 0; round < 50; ++round) {
    for (int n = 1; n <= 20; ++n) connect("100.64.1." + std::to_string(n));
  }
  EXPECT_GT(*listener->rejectedConnectionCount(), 0) << "some were refused at the address limit";
  EXPECT_GT(runtime->accepted().size(), 500u) << "most evicted another";
  EXPECT_EQ(*listener->activeConnectionCount(), 8);
  EXPECT_TRUE(heard.empty()) << heard.size() << " notifications";

  // A real change, from 8 to 7, must be heard once. It also proves that the subscription was live
  // during the flood, so that the empty list above means something.
  runtime->sessions().at(runtime->accepted().back())->cancel();
  settle();
  EXPECT_EQ(heard, std::vector<std::int64_t>{7});
}

// The line is built from the peer's endpoint and the stream's own error text. A failure on the
// peer's side is logged as a notice, whereas an expired deadline is logged as an error.
TEST_F(CompanionListenerAdmissionTest, FailedConnectionIsLoggedWithItsPeer) {
  auto connection = connect("100.64.0.40");
  connection->failWith("Connection reset by peer");
  settle();
  EXPECT_TRUE(log.contains(base::LogLevel::notice, "Connection from 100.64.0.40:51000 failed: Connection reset by peer"));
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
}

TEST_F(CompanionListenerAdmissionTest, NinthConnectionIsRefusedUntilOneCloses) {
  std::vector<std::shared_ptr<InMemoryConnection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect("100.64.0." + std::to_string(10 + i)));
  // All eight have to be authenticated. Otherwise the ninth could take the place of an
  // unauthenticated one and would not be refused.
  for (std::size_t i = 0; i < 8; ++i) listener->handleHandshakeProgress(Progress::authenticated, acceptedID(i));
  EXPECT_EQ(*listener->activeConnectionCount(), 8);

  auto ninth = connect("100.64.0.30");
  EXPECT_TRUE(ninth->isCancelled());
  EXPECT_TRUE(ninth->sentMessages().empty());
  EXPECT_EQ(*listener->rejectedConnectionCount(), 1);
  EXPECT_EQ(log.count(kLimitText), 1u);

  // The runtime ends a session by cancelling its connection: the lease goes.
  runtime->sessions().at(acceptedID(0))->cancel();
  // The count is read after settling, when the cancelled report has reached the listener and
  // released the slot.
  settle();
  EXPECT_EQ(*listener->activeConnectionCount(), 7);
  auto tenth = connect("100.64.0.31");
  EXPECT_FALSE(tenth->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 8);
}

TEST_F(CompanionListenerAdmissionTest, AFloodOfIdleAndPairingConnectionsKeepsNoPairedDeviceOut) {
  pairingOpen = true;
  // Two hosts of the tailnet hold every slot, idle or in a pairing that
  // would last 305 s, and keep reopening; IPv4 and IPv6 count apart.
  const std::vector<std::string> flooders = {"100.64.0.30", "fd7a:115c:a1e0::30", "100.64.0.31",
                                             "fd7a:115c:a1e0::31"};
  // Index of the next admission in runtime->accepted(). It must go up once per admitted
  // connection, inside the flood and outside it, or later progress would be reported for the wrong
  // id.
  std::size_t accepted = 0;
  auto flood = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const auto& address : flooders) {
        auto connection = connect(address);
        if (connection->isCancelled()) continue;
        // Admissions with an even index enter a pairing, which moves their deadline from 10 s to
        // 305 s, and the odd ones stay idle. Both kinds have to make room for a device.
        if (accepted % 2 == 0) listener->handleHandshakeProgress(Progress::pairingChallengeIssued, acceptedID(accepted));
        ++accepted;
      }
    }
  };
  // 200 attempts from four addresses: at two slots each they can hold 4 × 2 = 8, which is every
  // slot.
  flood(50);
  EXPECT_EQ(*listener->activeConnectionCount(), 8);
  EXPECT_GT(*listener->rejectedConnectionCount(), 0) << "each address is held to two";

  // A paired device's connection takes a slot and authenticates.
  auto device = connect("100.64.0.2");
  ASSERT_FALSE(device->isCancelled());
  const base::Uuid deviceID = acceptedID(accepted++);
  EXPECT_EQ(runtime->sessions().at(deviceID), device);
  listener->handleHandshakeProgress(Progress::receivedInitialMessage, deviceID);
  listener->handleHandshakeProgress(Progress::authenticated, deviceID);

  // The flood goes on; the authenticated device is never evicted.
  flood(50);
  EXPECT_FALSE(device->isCancelled());
  // Refusals and evictions: one line per flooder in full, the rest summarised
  // (and a few handshakes time out meanwhile). The evictions fall on the
  // flooders that reopen the most, not necessarily on all of them.
  advance(network::ConnectionRefusalLog::kWindow);
  // Counts the peers whose evictions were summarised. There can be one such line per flooder in
  // this window, which gives the bounds 1 and 4 below.
  std::size_t evictionSummaries = 0;
  for (const auto& line : log.lines()) {
    if (line.message.find("cancelled: evicted at the concurrent connection limit") != std::string::npos) ++evictionSummaries;
  }
  EXPECT_GE(evictionSummaries, 1u);
  EXPECT_LE(evictionSummaries, flooders.size());
  EXPECT_EQ(log.count("Connection from 100.64.0.30:51000 rejected: unauthenticated connection limit for this "
                      "address reached."),
            1u);
  // The bound is 1 + 3 × 4 = 13 lines, against 400 attempts by the flooders up to here.
  EXPECT_LE(log.lines().size(), 1u + 3 * flooders.size()) << "summarised per peer, not line by line";
  // The longest deadline is the 305 s of a pairing, so after 400 s the unauthenticated connections
  // are gone while the device, which has no deadline left, stays. The next flood fills the other
  // seven slots again.
  advance(seconds(400));  // past every handshake deadline
  flood(5);
  EXPECT_FALSE(device->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 8);
}

// Twenty addresses each hold two connections and reopen whatever closes:
// idle, refused after their first message, naming a paired fingerprint and
// never answering the challenge, or waiting in a pairing. A paired device
// that opened once outlasts them from its hello to its authentication.
TEST_F(CompanionListenerAdmissionTest, AFloodFromTwentyAddressesKeepsNoDeviceOut) {
  enum class Mode { idle, refused, claim, pairing };
  // Kept outside the loop over the cases because the same runtime serves all of them and its list
  // of admissions keeps growing.
  std::size_t accepted = 0;
  auto flood = [&](int rounds, Mode mode) {
    for (int round = 0; round < rounds; ++round) {
      for (int n = 1; n <= 20; ++n) {
        auto connection = connect("100.64.1." + std::to_string(n));
        if (connection->isCancelled()) continue;
        const base::Uuid id = acceptedID(accepted++);
        if (mode == Mode::idle) continue;
        if (mode == Mode::pairing) {
          listener->handleHandshakeProgress(Progress::pairingChallengeIssued, id);
          continue;
        }
        // The order is that of a real handshake: bytes arrive, then a complete first message, then
        // perhaps a challenge. A refused peer stops after the message and a claiming one after the
        // challenge, so neither gets as far as authentication.
        listener->handleHandshakeProgress(Progress::receivedBytes, id);
        listener->handleHandshakeProgress(Progress::receivedInitialMessage, id);
        if (mode == Mode::claim) listener->handleHandshakeProgress(Progress::authenticationChallengeIssued, id);
      }
    }
  };
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {{"idle", Mode::idle}, {"refused first messages", Mode::refused},
               {"unanswered challenges", Mode::claim}, {"waiting in pairing", Mode::pairing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flood(5, c.mode);
    // Past the grace of the hellos and challenges sent so far.
    advance(network::CompanionConnectionAdmission::kChallengeAnswerGrace + seconds(1));
    // Some connections may have timed out during the advance. This refills the slots, so that the
    // device below meets a full listener and can get in just by displacing another connection.
    flood(2, c.mode);
    ASSERT_EQ(*listener->activeConnectionCount(), 8);
    auto device = connect("100.64.0.2");
    ASSERT_FALSE(device->isCancelled());
    const base::Uuid deviceID = acceptedID(accepted++);
    // Another 20 attempts while the device has reported nothing. At this moment it looks like an
    // idle flooder, and its recent admission has to protect it.
    flood(1, c.mode);
    EXPECT_FALSE(device->isCancelled()) << "while its hello is on the way";
    listener->handleHandshakeProgress(Progress::receivedBytes, deviceID);
    listener->handleHandshakeProgress(Progress::receivedInitialMessage, deviceID);
    listener->handleHandshakeProgress(Progress::authenticationChallengeIssued, deviceID);
    // 400 attempts between the challenge and the answer. In the third case the flooders'
    // connections are at the same step as the device, and still must not push it out.
    flood(20, c.mode);
    EXPECT_FALSE(device->isCancelled()) << "while it answers its challenge";
    listener->handleHandshakeProgress(Progress::authenticated, deviceID);
    advance(seconds(400));
    flood(5, c.mode);
    EXPECT_FALSE(device->isCancelled());
    // An authenticated connection would keep its slot through the next case, so it is closed and
    // the close is settled first.
    device->cancel();
    settle();
  }
}

TEST_F(CompanionListenerAdmissionTest, LeasesAreReleasedOnEveryWayAConnectionEnds) {
  using End = std::function<void(const std::shared_ptr<InMemoryConnection>&, const base::Uuid&)>;
  // `cancelledByListener` marks the rows in which the connection must end up cancelled, including
  // the one where the test cancels it for the runtime. In the other two the stream ends by an
  // error, and either cancelled or failed will do.
  struct Case {
    const char* name;
    End end;
    bool cancelledByListener;
  };
  const Case cases[] = {
      {"the stream fails", [](const auto& connection, const auto&) { connection->failWith("Connection reset by peer"); },
       false},
      {"the runtime cancels it", [](const auto& connection, const auto&) { connection->cancel(); }, true},
      {"the hello cannot be sent", [](const auto& connection, const auto&) { connection->completeNextSend("Broken pipe"); },
       false},
      {"the deadline passes", [this](const auto&, const auto&) { advance(seconds(10)); }, true},
      {"closeConnection", [this](const auto&, const auto& id) { listener->closeConnection(id, true); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime for each case, so that accepted()[0] and closed()[0] belong to the connection
    // of that case.
    runtime = std::make_shared<FakeConnectionRuntime>();
    listener->setSecureRuntime(runtime);
    auto connection = InMemoryConnection::create(network::NetworkEndpoint::hostPort("100.64.0.2", 5000),
                                                 network::NetworkEndpoint::hostPort("100.64.0.1", kPort));
    // Keeps the hello pending. One row needs that to make the send fail later, and the others show
    // that a lease is released even with a send outstanding.
    connection->holdSendCompletions(true);
    factory->made()[0]->accept(connection);
    settle();
    ASSERT_EQ(*listener->activeConnectionCount(), 1);
    ASSERT_EQ(runtime->accepted().size(), 1u);
    auto id = runtime->accepted()[0];
    c.end(connection, id);
    settle();
    EXPECT_EQ(*listener->activeConnectionCount(), 0);
    // Just the first close is compared, because some endings are reported twice: once when the
    // listener closes and again when the cancelled report arrives.
    ASSERT_FALSE(runtime->closed().empty());
    EXPECT_EQ(runtime->closed()[0], id);
    EXPECT_TRUE(connection->isCancelled() || connection->hasFailed());
    if (c.cancelledByListener) {
      EXPECT_TRUE(connection->isCancelled());
    }
  }
  EXPECT_EQ(*listener->rejectedConnectionCount(), 0);
}

// The stream has already ended, so there is nothing to cancel, and the runtime is told once.
// Compare an expired deadline, where the listener's own cancel can lead to a second report.
TEST_F(CompanionListenerAdmissionTest, AFailedConnectionIsForgottenNotCancelled) {
  auto connection = connect();
  connection->failWith("Connection reset by peer");
  settle();
  EXPECT_FALSE(connection->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  EXPECT_EQ(runtime->closed(), std::vector<base::Uuid>{acceptedID()});
}

TEST_F(CompanionListenerAdmissionTest, DeadlineTable) {
  struct Step {
    std::chrono::nanoseconds at;           // virtual time since admission
    std::optional<Progress> progress;      // reported at that time
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::chrono::nanoseconds> closedAt;  // none: still open at 1000 s
    const char* phase;                                  // logged on expiry
  };
  // A connection has 10 s for its first message, 15 s to authenticate after it or after a
  // completed pairing, 305 s for a pairing, and no deadline once authenticated. Each phase counts
  // from the progress that began it: 9.9 + 15 = 24.9 s, 2 + 305 = 307 s, 100 + 15 = 115 s. Ignored
  // progress must not restart the clock: a second first message at 15 s leaves the end at 1 + 15 =
  // 16 s and does not move it to 30 s.
  const std::vector<Case> cases = {
      {"silent peer", {}, seconds(10), "awaitingInitialMessage"},
      {"first message at 9.9 s", {{milliseconds(9'900), Progress::receivedInitialMessage}}, milliseconds(24'900),
       "awaitingAuthentication"},
      {"pairing challenge", {{seconds(2), Progress::pairingChallengeIssued}}, seconds(307), "pairing"},
      {"pairing completed",
       {{seconds(1), Progress::receivedInitialMessage}, {seconds(3), Progress::pairingChallengeIssued},
        {seconds(100), Progress::pairingCompleted}},
       seconds(115), "awaitingAuthentication"},
      {"authenticated", {{seconds(1), Progress::receivedInitialMessage}, {seconds(5), Progress::authenticated}},
       std::nullopt, ""},
      {"authenticated straight from pairing",
       {{seconds(1), Progress::pairingChallengeIssued}, {seconds(200), Progress::authenticated}}, std::nullopt, ""},
      {"first message while pairing is ignored",
       {{seconds(1), Progress::pairingChallengeIssued}, {seconds(300), Progress::receivedInitialMessage}},
       seconds(306), "pairing"},
      {"second first message is ignored",
       {{seconds(1), Progress::receivedInitialMessage}, {seconds(15), Progress::receivedInitialMessage}},
       seconds(16), "awaitingAuthentication"},
      {"completion without challenge is ignored", {{seconds(9), Progress::pairingCompleted}}, seconds(10),
       "awaitingInitialMessage"},
      {"second authenticated is ignored",
       {{seconds(1), Progress::authenticated}, {seconds(2), Progress::authenticated}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    runtime = std::make_shared<FakeConnectionRuntime>();
    listener->setSecureRuntime(runtime);
    auto connection = connect();
    ASSERT_EQ(runtime->accepted().size(), 1u);
    auto id = runtime->accepted()[0];
    std::chrono::nanoseconds now{0};
    std::optional<std::chrono::nanoseconds> closedAt;
    auto advanceTo = [&](std::chrono::nanoseconds until) {
      // Step in 100 ms so the closing moment is seen to that precision.
      while (now < until && !closedAt) {
        // The last step is cut to what remains, so that progress is reported at exactly the time
        // in the table.
        auto step = std::min<std::chrono::nanoseconds>(milliseconds(100), until - now);
        advance(step);
        now += step;
        // A count of 0 stands for this connection being closed, which holds because each case has
        // a single connection and leaves none behind.
        if (*listener->activeConnectionCount() == 0) closedAt = now;
      }
    };
    for (const auto& step : c.steps) {
      advanceTo(step.at);
      if (closedAt) break;
      if (step.progress) listener->handleHandshakeProgress(*step.progress, id);
    }
    // Far beyond the latest expected close at 307 s, so a connection still open here is taken to
    // have no deadline.
    advanceTo(seconds(1000));
    EXPECT_EQ(closedAt, c.closedAt);
    if (c.closedAt) {
      EXPECT_TRUE(connection->isCancelled());
      // Told at the expiry, and again when the cancelled report comes back.
      ASSERT_FALSE(runtime->closed().empty());
      for (const auto& closed : runtime->closed()) EXPECT_EQ(closed, id);
      EXPECT_TRUE(log.contains(base::LogLevel::error,
                               std::string("Connection from 100.64.0.2:51000 cancelled: ") + c.phase + " timed out."));
    } else {
      EXPECT_FALSE(connection->isCancelled());
      EXPECT_TRUE(runtime->closed().empty());
      // A connection without a deadline would stay for the next case, where the count could then
      // not fall to 0 and no closing moment would be seen.
      listener->closeConnection(id, true);
      settle();
    }
  }
}

// If one of these reports were applied to the wrong connection, its deadline would move to 15 s or
// 305 s or disappear. The close at 10 s shows that none was.
TEST_F(CompanionListenerAdmissionTest, ProgressForUnknownConnectionsChangesNothing) {
  auto connection = connect();
  base::Uuid stranger = base::Uuid::random();
  for (auto progress : {Progress::receivedInitialMessage, Progress::pairingChallengeIssued, Progress::pairingCompleted,
                        Progress::authenticated}) {
    listener->handleHandshakeProgress(progress, stranger);
  }
  advance(seconds(10));
  EXPECT_TRUE(connection->isCancelled()) << "its own deadline still runs";
}

// The runtime may know an id that the listener has already dropped, so the close is passed on
// without a lookup deciding it, and the connection that is open stays untouched.
TEST_F(CompanionListenerAdmissionTest, CloseConnectionForAnUnknownIdStillTellsTheRuntime) {
  auto connection = connect();
  base::Uuid stranger = base::Uuid::random();
  listener->closeConnection(stranger, true);
  EXPECT_EQ(runtime->closed(), std::vector<base::Uuid>{stranger});
  EXPECT_EQ(*listener->activeConnectionCount(), 1);
  EXPECT_FALSE(connection->isCancelled());
}

TEST_F(CompanionListenerAdmissionTest, CancelAllConnectionsStopsTheRuntimeEvenWithNone) {
  int published = 0;
  std::int64_t last = -1;
  auto subscription = listener->activeConnectionCount().subscribe([&](std::int64_t value) {
    ++published;
    last = value;
  });
  // Starting the listener has already stopped the runtime once, so the test compares with the
  // count before the call and not with zero.
  int stopsBefore = runtime->stopCount();
  listener->cancelAllConnections();
  EXPECT_EQ(runtime->stopCount(), stopsBefore + 1);
  EXPECT_EQ(published, 1) << "the subscription's first value; the count was 0 already";
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(runtime->closed().empty()) << "no per-connection close";
}

TEST_F(CompanionListenerAdmissionTest, CancelAllConnectionsCancelsEveryConnectionAndItsDeadline) {
  auto first = connect();
  auto second = connect("100.64.0.3");
  listener->cancelAllConnections();
  settle();
  EXPECT_TRUE(first->isCancelled());
  EXPECT_TRUE(second->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  // Cleared after the cancellation, so that a line in the log could come just from a deadline
  // firing later. 20 s is twice the time allowed for a first message.
  log.clear();
  advance(seconds(20));
  EXPECT_TRUE(log.lines().empty()) << "no deadline survives";
  // The cancelled reports find nothing left but still tell the runtime.
  EXPECT_EQ(runtime->closed().size(), 2u);
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
}

TEST_F(CompanionListenerAdmissionTest, HelloSendErrorClosesAndCancels) {
  auto connection = InMemoryConnection::create(network::NetworkEndpoint::hostPort("100.64.0.2", 5000),
                                               network::NetworkEndpoint::hostPort("100.64.0.1", kPort));
  // Holds back the result of the hello, which separates the handover to the runtime from the send
  // error that follows it.
  connection->holdSendCompletions(true);
  factory->made()[0]->accept(connection);
  settle();
  ASSERT_EQ(runtime->accepted().size(), 1u) << "handed over before the send completes";
  ASSERT_TRUE(connection->completeNextSend("Broken pipe"));
  settle();
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
  EXPECT_EQ(runtime->closed().front(), acceptedID());
}

// Only the handover depends on a runtime. The hello goes out without one and the deadline for the
// first message still closes the connection after 10 s, so no slot is held for good.
TEST_F(CompanionListenerAdmissionTest, WithoutARuntimeTheHelloIsStillSent) {
  listener->setSecureRuntime(nullptr);
  auto connection = connect();
  EXPECT_EQ(connection->sentMessages().size(), 1u);
  advance(seconds(10));
  EXPECT_TRUE(connection->isCancelled());
  EXPECT_EQ(*listener->activeConnectionCount(), 0);
}

}  // namespace
}  // namespace tandrel::testing
