/*
 * Checks how silence ends a session, first on the monitor alone with times passed in, then through
 * the runtime on virtual time. Ten seconds without inbound traffic bring a ping, ten more a second
 * ping, and ten more the failure that cancels the connection. Inbound traffic clears the pings
 * sent so far, while their values keep counting up. One task ticks for the sessions: it starts
 * with a connection, ends at a tick that finds none left, and is cancelled at once by stop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "fakes/base/captured_log.h"
#include "runtime/companion_liveness_monitor.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;

// The ping values among `messages`, in order; anything else is reported.
std::vector<std::uint64_t> pingValues(const std::vector<CompanionSecureMessage>& messages) {
  std::vector<std::uint64_t> values;
  for (const auto& message : messages) {
    const auto* value = message.payloadOf<Kind::ping>();
    EXPECT_NE(value, nullptr) << "unexpected " << message.type();
    // A message of another kind has already been reported above; skipping it avoids reading
    // through a null pointer.
    if (value) values.push_back(*value);
  }
  return values;
}

TEST(CompanionLivenessMonitorTest, TickTable) {
  using Due = CompanionLivenessMonitor::Due;
  // The monitors in the rows list four values in order: when something last came in, when the last
  // ping went out if one did, how many pings are unanswered, and the value the next ping will
  // carry.
  struct Case {
    const char* name;
    CompanionLivenessMonitor before;
    std::chrono::seconds now;
    Due due;
    CompanionLivenessMonitor after;
  };
  const CompanionLivenessMonitor fresh = CompanionLivenessMonitor::startingAt(0s);
  // Once a ping is out, the ten seconds count from that ping and not from the last traffic. With
  // pings at 10 s and 20 s, a tick at 29 s sees 9 s and does nothing, while one at 30 s sees 10 s
  // with two unanswered and reports failure, leaving the state as it was.
  const Case cases[] = {
      {"silent for less than the threshold", fresh, 9s, {}, fresh},
      {"exactly the threshold pings", fresh, 10s, {Due::Kind::ping, 1}, {0s, 10s, 1, 2}},
      {"the second ping counts from the first", {0s, 10s, 1, 2}, 19s, {}, {0s, 10s, 1, 2}},
      {"second ping", {0s, 10s, 1, 2}, 20s, {Due::Kind::ping, 2}, {0s, 20s, 2, 3}},
      {"two unanswered pings fail", {0s, 20s, 2, 3}, 30s, {Due::Kind::failure, 0}, {0s, 20s, 2, 3}},
      {"not yet failing", {0s, 20s, 2, 3}, 29s, {}, {0s, 20s, 2, 3}},
      {"values continue after traffic", {25s, std::nullopt, 0, 3}, 35s, {Due::Kind::ping, 3}, {25s, 35s, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tick changes the monitor, so it works on a copy and the row stays as written.
    CompanionLivenessMonitor monitor = c.before;
    EXPECT_EQ(monitor.tick(c.now), c.due);
    EXPECT_EQ(monitor, c.after);
  }
}

TEST(CompanionLivenessMonitorTest, TrafficResetsEverythingButTheNextValue) {
  CompanionLivenessMonitor monitor{0s, 20s, 2, 3};
  monitor.recordInbound(21s);
  // The next value stays at 3, so a new round of pings does not repeat values already used in this
  // session.
  EXPECT_EQ(monitor, (CompanionLivenessMonitor{21s, std::nullopt, 0, 3}));
}

class SessionLivenessTest : public ::testing::Test {
 protected:
  RuntimeHarness harness_;
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
};

TEST_F(SessionLivenessTest, SilentDeviceIsPingedTwiceThenFailed) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto device = harness_.connect();
  ASSERT_EQ(harness_.startSession(device, keys_).size(), 1u);  // sessionAccepted

  // Each ten seconds is split into 9 and 1, so a ping or failure that comes early is caught as
  // well as one that is missing.
  harness_.advance(9s);
  EXPECT_TRUE(harness_.newSecure(device).empty());
  harness_.advance(1s);
  EXPECT_EQ(pingValues(harness_.newSecure(device)), (std::vector<std::uint64_t>{1}));
  harness_.advance(9s);
  EXPECT_TRUE(harness_.newSecure(device).empty());
  harness_.advance(1s);
  EXPECT_EQ(pingValues(harness_.newSecure(device)), (std::vector<std::uint64_t>{2}));
  harness_.advance(9s);
  EXPECT_FALSE(device.connection->isCancelled());
  harness_.advance(1s);
  EXPECT_TRUE(harness_.newSecure(device).empty());  // the third ping is not sent
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  EXPECT_TRUE(log.contains(base::LogLevel::error, "Secure connection failed: The iPad stopped answering."));
}

TEST_F(SessionLivenessTest, TrafficAfterPingsStartsANewPairWithTheNextValue) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  // One advance covers the ticks at 10 s and 20 s, so both pings are read together.
  harness_.advance(20s);
  EXPECT_EQ(pingValues(harness_.newSecure(device)), (std::vector<std::uint64_t>{1, 2}));

  harness_.advance(5s);  // t = 25 s: the device answers
  harness_.sendSecure(device, CompanionSecureMessage::pong(2));
  harness_.advance(10s);  // t = 35 s: no tick has seen 10 s of silence yet
  EXPECT_TRUE(harness_.newSecure(device).empty());
  // The expected times fit ticks on even seconds. With the answer at 25 s, the tick at 34 s sees 9
  // s of silence and the one at 36 s sees 11 s. The next ping is then due at 46 s and the failure
  // at 56 s.
  harness_.advance(1s);  // t = 36 s: the first tick after 10 s
  EXPECT_EQ(pingValues(harness_.newSecure(device)), (std::vector<std::uint64_t>{3}));
  harness_.advance(10s);
  EXPECT_EQ(pingValues(harness_.newSecure(device)), (std::vector<std::uint64_t>{4}));
  harness_.advance(9s);
  EXPECT_FALSE(device.connection->isCancelled());
  harness_.advance(1s);  // two unanswered pings again
  EXPECT_TRUE(device.connection->isCancelled());
}

TEST_F(SessionLivenessTest, DeviceAnsweringEveryPingIsNeverFailed) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  std::uint64_t expected = 1;
  for (int round = 0; round < 10; ++round) {
    harness_.advance(10s);
    auto pings = pingValues(harness_.newSecure(device));
    ASSERT_EQ(pings, (std::vector<std::uint64_t>{expected}));
    // The pong arrives at the same virtual time as the ping, so each round starts ten fresh
    // seconds. Ten rounds cover 100 s, well past the 30 s after which a silent device is given up.
    harness_.sendSecure(device, CompanionSecureMessage::pong(expected));
    ++expected;
  }
  EXPECT_FALSE(device.connection->isCancelled());
  EXPECT_EQ(harness_.runtime->sessionCount(), 1u);
}

TEST_F(SessionLivenessTest, SessionsThatHaveNotSentSessionReadyAreNeverPinged) {
  auto keyed = harness_.connect();
  // This session has its keys but has not sent sessionReady, while fresh has not even begun to
  // authenticate. Neither counts as live yet, so silence is not held against them.
  harness_.authenticate(keyed, keys_);
  auto fresh = harness_.connect();
  auto ready = harness_.connect();
  harness_.startSession(ready, keys_);

  harness_.advance(120s);
  EXPECT_TRUE(harness_.newBodies(keyed).empty());
  EXPECT_TRUE(harness_.newBodies(fresh).empty());
  EXPECT_FALSE(keyed.connection->isCancelled());
  EXPECT_FALSE(fresh.connection->isCancelled());
  EXPECT_TRUE(ready.connection->isCancelled());  // the authenticated one was given up
  EXPECT_EQ(harness_.runtime->sessionCount(), 2u);
}

TEST_F(SessionLivenessTest, TaskEndsAfterTheLastSessionAndStartsAgain) {
  auto device = harness_.connect();
  EXPECT_TRUE(harness_.runtime->isLivenessMonitoring());
  device.connection->peerFinish();
  harness_.run();
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  EXPECT_TRUE(harness_.runtime->isLivenessMonitoring());  // until its next tick
  // Losing the last session does not cancel the task; a tick within these two seconds finds no
  // session and lets it end.
  harness_.advance(2s);
  EXPECT_FALSE(harness_.runtime->isLivenessMonitoring());

  auto next = harness_.connect();
  EXPECT_TRUE(harness_.runtime->isLivenessMonitoring());
  harness_.startSession(next, keys_);
  harness_.advance(10s);
  // Values belong to a session, so a new one starts at 1 again.
  EXPECT_EQ(pingValues(harness_.newSecure(next)), (std::vector<std::uint64_t>{1}));
}

TEST_F(SessionLivenessTest, StopCancelsTheTaskAtOnce) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  harness_.runtime->stop();
  EXPECT_FALSE(harness_.runtime->isLivenessMonitoring());
  // Taken after stop: entries still pending may run out during the 60 s, but a task that went on
  // rescheduling itself would not be allowed to add any.
  const std::size_t pending = harness_.scheduler().pendingCount();
  harness_.advance(60s);
  EXPECT_TRUE(harness_.newBodies(device).empty());
  EXPECT_LE(harness_.scheduler().pendingCount(), pending);
}

}  // namespace
}  // namespace tandrel::runtime
