// Sessions on virtual time with in-memory connections: hand-over, receiving,
// closing, stopping and the dispatch of authenticated sessions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/base/captured_log.h"
#include "runtime/companion_runtime_error.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;

// Drives the companion runtime through a RuntimeHarness and checks what a peer or the app would
// notice: replies, cancelled connections, session counts and log lines. A test usually connects a
// device, starts a session with paired keys, sends sealed messages and reads the answers with
// newSecure or newBodies, which hand over what has arrived since the last read. Where a test acts
// on a connection or on the runtime directly, run() lets the queued work finish before the result
// is checked. The last test is separate and covers the store that remembers when a stream last
// started.
class CompanionServerRuntimeTest : public ::testing::Test {
 protected:
  RuntimeHarness harness_;
  // Must stay below harness_: members are initialized in declaration order, and this initializer
  // calls into the harness.
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
};

// The wording is visible to devices: the stream control tests expect three of these texts word for
// word in acknowledgements.
TEST_F(CompanionServerRuntimeTest, ErrorTexts) {
  EXPECT_EQ(CompanionRuntimeError::unknownDisplay().errorDescription(),
            "The requested display is no longer available.");
  EXPECT_EQ(CompanionRuntimeError::streamBusy().errorDescription(),
            "The video stream is already in use by another iPad.");
  EXPECT_EQ(CompanionRuntimeError::notStreamOwner().errorDescription(),
            "This session does not control the video stream.");
  EXPECT_EQ(CompanionRuntimeError::notAdaptiveStream().errorDescription(), "The active video stream is not adaptive.");
}

TEST_F(CompanionServerRuntimeTest, LockMonitorRunsWhileSessionsExist) {
  auto first = harness_.connect();
  auto second = harness_.connect();
  EXPECT_TRUE(harness_.lockMonitor->isRunning());
  // Each accepted connection calls start, even while the monitor is already running, so the
  // monitor has to tolerate repeated starts.
  EXPECT_EQ(harness_.lockMonitor->startCount(), 2);
  harness_.runtime->connectionDidClose(first.id);
  EXPECT_TRUE(harness_.lockMonitor->isRunning());
  // Only the close that brings the session count to zero stops the monitor; the close before it
  // left one session to watch.
  harness_.runtime->connectionDidClose(second.id);
  EXPECT_FALSE(harness_.lockMonitor->isRunning());
  harness_.connect();
  EXPECT_TRUE(harness_.lockMonitor->isRunning());
}

TEST_F(CompanionServerRuntimeTest, SecondHandOverOfAnIdLeavesBothConnectionsAlone) {
  auto device = harness_.connect();
  auto intruder = testing::InMemoryConnection::create();
  // The test starts this connection itself because it bypasses connect() and hands the connection
  // over under an id that is already in use.
  intruder->start(harness_.scheduler().makeExecutor(), [](const network::ConnectionEvent&) {});
  harness_.runtime->acceptConnection(device.id, intruder);
  harness_.run();
  // No receive call means the runtime never began reading from the second connection, so it cannot
  // take bytes meant for another user of it.
  EXPECT_EQ(intruder->receiveCallCount(), 0u);
  EXPECT_FALSE(intruder->isCancelled());
  EXPECT_EQ(harness_.runtime->sessionCount(), 1u);
  EXPECT_EQ(harness_.startSession(device, keys_).size(), 1u);  // the first session is untouched
}

TEST_F(CompanionServerRuntimeTest, ListenerReportedCloseDoesNotCancelAndUnknownIdsAreIgnored) {
  auto device = harness_.connect();
  // An id without a session must be a no-op, since a close report can name a connection the
  // runtime does not hold.
  harness_.runtime->connectionDidClose(base::Uuid::random());
  EXPECT_EQ(harness_.runtime->sessionCount(), 1u);
  harness_.runtime->connectionDidClose(device.id);
  harness_.run();
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  // The listener already knows about this close, so the runtime only forgets the session. When the
  // runtime itself sees the stream end, it does cancel.
  EXPECT_FALSE(device.connection->isCancelled());
}

TEST_F(CompanionServerRuntimeTest, OneReceiveOutstandingAtATime) {
  auto device = harness_.connect();
  // The first receive is issued as part of the hand-over, before the peer has sent anything.
  EXPECT_EQ(device.connection->receiveCallCount(), 1u);
  EXPECT_TRUE(device.connection->hasPendingReceive());
  // Authentication completes the first receive. The runtime must then ask again exactly once: no
  // new receive would leave the session deaf, and two would break the one-at-a-time rule.
  harness_.authenticate(device, keys_);
  EXPECT_TRUE(device.connection->hasPendingReceive());
  EXPECT_EQ(device.connection->receiveCallCount(), 2u);  // one completion, one new receive
}

TEST_F(CompanionServerRuntimeTest, EndOfStreamHandlesWhatArrivedThenClosesAndCancels) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  device.connection->peerSend(device.handshake.sealedUnit(CompanionSecureMessage::ping(7)));
  // The finish is queued before run(), so the runtime meets the ping and the end of the stream in
  // the same pass and must not let the end discard the ping.
  device.connection->peerFinish();
  harness_.run();
  EXPECT_EQ(harness_.newSecure(device), (std::vector<CompanionSecureMessage>{CompanionSecureMessage::pong(7)}));
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  EXPECT_TRUE(log.lines().empty());  // no log line for a device that left
}

TEST_F(CompanionServerRuntimeTest, EndOfStreamAfterThreeMessagesAnswersAllThreeBeforeTheClose) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  // The three sealed units are joined into one buffer and sent in one call, so the runtime has to
  // split them itself and keep going after the first.
  base::Bytes pings;
  for (std::uint64_t value : {1u, 2u, 3u}) {
    const auto unit = device.handshake.sealedUnit(CompanionSecureMessage::ping(value));
    pings.insert(pings.end(), unit.begin(), unit.end());
  }
  device.connection->peerSend(pings);
  device.connection->peerFinish();
  harness_.run();
  // Each pong was written before the connection was cancelled: a write
  // after the cancel is refused and never recorded.
  EXPECT_EQ(harness_.newSecure(device),
            (std::vector<CompanionSecureMessage>{CompanionSecureMessage::pong(1), CompanionSecureMessage::pong(2),
                                                 CompanionSecureMessage::pong(3)}));
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
}

TEST_F(CompanionServerRuntimeTest, ReceiveErrorFailsTheSessionWithItsText) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto device = harness_.connect();
  auto other = harness_.connect();
  device.connection->failWith("Connection reset by peer");
  harness_.run();
  // Two sessions minus the failed one: an error on one connection must not touch the other, which
  // can still start its session below.
  EXPECT_EQ(harness_.runtime->sessionCount(), 1u);
  EXPECT_TRUE(log.contains(base::LogLevel::error, "Secure connection failed: Connection reset by peer"));
  EXPECT_EQ(harness_.startSession(other, keys_).size(), 1u);
}

TEST_F(CompanionServerRuntimeTest, FailedSendOfASealedFrameFailsTheSession) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  // Holding completions keeps the write of the pong outstanding, so the test can decide that it
  // fails.
  device.connection->holdSendCompletions(true);
  harness_.sendSecure(device, CompanionSecureMessage::ping(1));
  // The ping above made the runtime write a pong. Completing that write with an error text must
  // fail the session just as a receive error does.
  ASSERT_TRUE(device.connection->completeNextSend("Broken pipe"));
  harness_.run();
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  EXPECT_TRUE(log.contains(base::LogLevel::error, "Secure connection failed: Broken pipe"));
}

TEST_F(CompanionServerRuntimeTest, UndecodablePlainUnitFailsTheSessionWithTheDecoderText) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto device = harness_.connect();
  // Sent right after connecting, before any authentication, so this goes through the decoder for
  // plain units and not through the sealed path.
  harness_.send(device, testing::rawUnit(base::toBytes("not json")));
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_TRUE(harness_.newBodies(device).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  // Only the prefix is compared, because the rest of the line is the decoder's own text.
  EXPECT_TRUE(log.lines()[0].message.starts_with("Secure connection failed: ")) << log.lines()[0].message;
}

// One session is fully started and one has only connected, so stop() is checked against both
// stages.
TEST_F(CompanionServerRuntimeTest, StopDropsSessionsAndStopsCaptureOnce) {
  auto ready = harness_.connect();
  harness_.startSession(ready, keys_);
  auto fresh = harness_.connect();
  harness_.runtime->stop();
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  EXPECT_FALSE(harness_.lockMonitor->isRunning());
  // The expected vector has one element, an empty set: the list of excluded windows was assigned
  // once, and cleared by that assignment.
  EXPECT_EQ(harness_.capture->excludedWindowIDAssignments(), (std::vector<std::set<std::uint32_t>>{{}}));
  EXPECT_EQ(harness_.capture->stopCount(), 0);  // in a task of its own
  // The capture's stop is queued by stop() and takes effect only when the scheduler runs, which is
  // why the count is 0 before this call and 1 after it.
  harness_.run();
  EXPECT_EQ(harness_.capture->stopCount(), 1);
  // The listener cancels the connections itself.
  EXPECT_FALSE(ready.connection->isCancelled());
  EXPECT_FALSE(fresh.connection->isCancelled());
  // Messages still in flight are dropped.
  harness_.sendSecure(ready, CompanionSecureMessage::ping(3));
  // The connection is still open, so the message does arrive, but with its session gone nothing
  // may answer it.
  EXPECT_TRUE(harness_.newBodies(ready).empty());

  // The runtime is reusable.
  auto again = harness_.connect();
  EXPECT_TRUE(harness_.lockMonitor->isRunning());
  EXPECT_TRUE(harness_.runtime->isLivenessMonitoring());
  // A full session start after stop() shows that no leftover state blocks new connections.
  EXPECT_EQ(harness_.startSession(again, keys_).size(), 1u);
}

TEST_F(CompanionServerRuntimeTest, PingIsAnsweredWithTheSameNumberAndPongIsIgnored) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  // The ends of the unsigned 64-bit range. UINT64_MAX fits neither a signed 64-bit integer nor a
  // double exactly, so a lossy conversion on the way would change the echoed number.
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX}) {
    SCOPED_TRACE(value);
    harness_.sendSecure(device, CompanionSecureMessage::ping(value));
    EXPECT_EQ(harness_.newSecure(device), (std::vector<CompanionSecureMessage>{CompanionSecureMessage::pong(value)}));
  }
  // A pong must end the exchange. Answering it could keep both ends replying to each other without
  // end.
  harness_.sendSecure(device, CompanionSecureMessage::pong(5));
  EXPECT_TRUE(harness_.newBodies(device).empty());
  EXPECT_FALSE(device.connection->isCancelled());
}

TEST_F(CompanionServerRuntimeTest, KindsOnlyTheMacSendsCloseWithoutReplyOrLog) {
  testing::CapturedCategoryLog log("secure-runtime");
  // Nearly all payloads are empty, because the kind alone must be enough for the runtime to close
  // the session.
  const CompanionSecureMessage messages[] = {
      CompanionSecureMessage::sessionReady(),
      CompanionSecureMessage::sessionReadyWithClientCapabilities({}),
      CompanionSecureMessage::sessionAccepted({}),
      CompanionSecureMessage::sessionAcceptedWithCapabilityExtensions({}),
      CompanionSecureMessage::make<Kind::sessionLockState>({true}),
      CompanionSecureMessage::make<Kind::wakeRelayResponse>({}),
      CompanionSecureMessage::make<Kind::videoFormat>({}),
      CompanionSecureMessage::videoFrame({}),
      CompanionSecureMessage::make<Kind::acknowledgement>({}),
      CompanionSecureMessage::make<Kind::clipboardUpdate>({}),
      CompanionSecureMessage::make<Kind::fileResponse>({}),
      CompanionSecureMessage::make<Kind::displayCatalog>({}),
      CompanionSecureMessage::make<Kind::richClipboardUpdate>({}),
      CompanionSecureMessage::make<Kind::fileListing>({}),
      CompanionSecureMessage::make<Kind::fileManifest>({}),
  };
  // Stays connected through every round, to show that closing one session for a wrong kind leaves
  // the others working.
  auto bystander = harness_.connect();
  harness_.startSession(bystander, keys_);
  for (const auto& message : messages) {
    SCOPED_TRACE(std::string(message.type()));
    // Each kind needs a new connection, since the message before it closed the last one.
    auto device = harness_.connect();
    harness_.startSession(device, keys_);
    harness_.sendSecure(device, message);
    EXPECT_TRUE(harness_.newBodies(device).empty());
    EXPECT_TRUE(device.connection->isCancelled());
  }
  // Checked after the loop, so it covers the rounds for all the kinds at once.
  EXPECT_TRUE(log.lines().empty());
  harness_.sendSecure(bystander, CompanionSecureMessage::ping(2));
  EXPECT_EQ(harness_.newSecure(bystander), (std::vector<CompanionSecureMessage>{CompanionSecureMessage::pong(2)}));
}

TEST_F(CompanionServerRuntimeTest, WakeRelayKindsNeedBothWakeRelayCapabilities) {
  struct Case {
    const char* name;
    // The message that opens the session. The capabilities it announces decide whether the wake
    // relay kinds are accepted later.
    CompanionSecureMessage ready;
    bool staysOpen;
  };
  const Case cases[] = {
      {"legacy client", CompanionSecureMessage::sessionReady(), false},
      {"extension client", CompanionSecureMessage::sessionReadyWithCapabilityExtensions(), true},
  };
  for (const auto& c : cases) {
    // Both kinds are tried with both clients, each on its own connection. The legacy client loses
    // its connection in either case, and the extension client keeps it.
    for (const auto& message : {CompanionSecureMessage::make<Kind::wakeRelay>({}),
                                CompanionSecureMessage::make<Kind::configureWakeRelayAllowlist>({})}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(message.type()));
      auto device = harness_.connect();
      harness_.startSession(device, keys_, c.ready);
      harness_.sendSecure(device, message);
      EXPECT_EQ(device.connection->isCancelled(), !c.staysOpen);
    }
  }
}

TEST_F(CompanionServerRuntimeTest, UnknownTypeIsLoggedAtInfoAndTheNextMessageIsHandled) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  // Longer than the 64 characters the log keeps. The peer picks this text, so the cut bounds what
  // it can add to a log line: 200 characters in, 64 out.
  const std::string type(200, 'q');
  harness_.sendSecure(device, CompanionSecureMessage::unknown(type));
  harness_.sendSecure(device, CompanionSecureMessage::ping(4));
  EXPECT_EQ(harness_.newSecure(device), (std::vector<CompanionSecureMessage>{CompanionSecureMessage::pong(4)}));
  // Comparing the whole list also proves that the ping after the unknown message logged nothing.
  EXPECT_EQ(log.lines(), (std::vector<testing::CapturedCategoryLog::Line>{
                             {base::LogLevel::info, "Ignored unknown message type " + type.substr(0, 64)}}));
}

TEST_F(CompanionServerRuntimeTest, ClosingAForgottenDeviceAndCountingStreamingDevices) {
  auto first = harness_.connect();
  harness_.startSession(first, keys_);
  // Shares its keys with the first device but stops after authentication, so closing by
  // fingerprint has to find sessions that are not yet started too.
  auto second = harness_.connect();
  harness_.authenticate(second, keys_);
  auto other = harness_.connect();
  harness_.startSession(other, harness_.addPairedDevice());
  EXPECT_EQ(harness_.runtime->streamingClientCount(), 0u);  // nobody streams

  // A fingerprint without a session closes nothing, so all three sessions remain.
  harness_.runtime->closeSessions("00:00:00:00:00:00:00:00:00:00");
  EXPECT_EQ(harness_.runtime->sessionCount(), 3u);
  harness_.runtime->closeSessions(keys_.fingerprint);
  harness_.run();
  EXPECT_TRUE(first.connection->isCancelled());
  EXPECT_TRUE(second.connection->isCancelled());
  EXPECT_FALSE(other.connection->isCancelled());
  // The closed device gets no farewell message, only the cancelled connection.
  EXPECT_TRUE(harness_.newBodies(first).empty());
  EXPECT_EQ(harness_.runtime->sessionCount(), 1u);
}

TEST_F(CompanionServerRuntimeTest, ReleasedRuntimeCompletesMessagesStillInFlight) {
  auto device = harness_.connect();
  harness_.authenticate(device, keys_);
  device.connection->peerSend(device.handshake.sealedUnit(CompanionSecureMessage::sessionReady()));
  // The sealed message is already sent but not yet handled. Dropping the harness's runtime here
  // means the queued work runs without it and must not rely on it being alive.
  harness_.runtime.reset();
  harness_.run();
  EXPECT_TRUE(harness_.newBodies(device).empty());
}

}  // namespace
}  // namespace tandrel::runtime

namespace tandrel::runtime {
namespace {

TEST(CompanionStreamActivityStoreTest, KeepsTheStartAsADateUnderItsKey) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  CompanionStreamActivityStore store(defaults);
  // The key belongs to the stored data: if it changed, a date recorded earlier would no longer be
  // found.
  EXPECT_EQ(store.key(), "TandrelCompanion.last-stream-started-at.v1");
  EXPECT_FALSE(store.lastStreamStartedAt());
  // The half second checks that the fraction survives storing and reading back.
  const base::Date started = base::dateFromSecondsSince2001(780'000'000.5);
  ASSERT_TRUE(store.recordStreamStarted(started).hasValue());
  EXPECT_EQ(defaults->date("TandrelCompanion.last-stream-started-at.v1"), started);
  EXPECT_EQ(store.lastStreamStartedAt(), started);
  // A failed write has to come back to the caller as a result without a value, not be swallowed.
  defaults->failWrites = true;
  EXPECT_FALSE(store.recordStreamStarted(started).hasValue());
}

}  // namespace
}  // namespace tandrel::runtime
