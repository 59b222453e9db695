#include "fakes/network/in_memory_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_executor.h"

namespace tandrel::testing {
namespace {

using network::Connection;
using network::ConnectionEvent;
using network::ConnectionReceiveResult;

class InMemoryConnectionTest : public ::testing::Test {
 protected:
  void start(InMemoryConnection& connection) {
    connection.start(executor_, [this](const ConnectionEvent& event) {
      log_.push_back(event.kind == ConnectionEvent::Kind::ready    ? "ready"
                     : event.kind == ConnectionEvent::Kind::failed ? "failed: " + event.errorText
                                                                   : "cancelled");
    });
  }
  // Tells apart an error, the end of the stream and plain data. The text follows the "end " mark,
  // so an end without bytes is logged as "end " alone.
  void receiveOnce(InMemoryConnection& connection, std::size_t maximum = Connection::kMaximumReceiveLength) {
    connection.receive(maximum, [this](ConnectionReceiveResult result) {
      if (result.error) {
        log_.push_back("receive error: " + *result.error);
      } else {
        log_.push_back(std::string(result.isComplete ? "end " : "data ") + std::string(base::asText(result.data)));
      }
    });
  }
  // The text is captured by copy because the callback runs later, when the caller's string may be
  // gone.
  void sendOnce(InMemoryConnection& connection, std::string text) {
    connection.send(base::toBytes(text), [this, text](std::optional<std::string> error) {
      log_.push_back("sent " + text + (error ? ": " + *error : ""));
    });
  }

  base::ManualExecutor executor_;
  std::vector<std::string> log_;
};

// Bytes are already there when the receive is made, yet the log stays empty until the executor
// runs. Callers can rely on not being re-entered from their own call.
TEST_F(InMemoryConnectionTest, NothingRunsInsideTheCall) {
  auto connection = InMemoryConnection::create();
  start(*connection);
  connection->peerSend(base::asBytes("abc"));
  receiveOnce(*connection);
  EXPECT_TRUE(log_.empty());
  executor_.runUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"ready", "data abc"}));
}

// The first receive takes at most 2 of the 5 bytes, "he", and the next gets "llo". That one is
// logged as data although the peer has finished; the end comes as a separate empty result and is
// repeated for a further receive.
TEST_F(InMemoryConnectionTest, ReceiveWaitsForBytesAndHonoursTheMaximum) {
  auto connection = InMemoryConnection::create();
  start(*connection);
  receiveOnce(*connection, 2);
  receiveOnce(*connection);  // refused: the first is still outstanding
  executor_.runUntilIdle();
  EXPECT_TRUE(connection->hasPendingReceive());
  connection->peerSend(base::asBytes("hello"));
  connection->peerFinish();
  // These are not refused although no callback has run since the bytes arrived: the earlier
  // receive stops being outstanding once it is given its bytes.
  receiveOnce(*connection);
  receiveOnce(*connection);
  receiveOnce(*connection);
  executor_.runUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"ready",
                                            "receive error: " + std::string(Connection::kReceivePendingText),
                                            "data he", "data llo", "end ", "end "}));
}

// Bytes count as sent at once, even while their completions are held. Failing the second send also
// fails the outstanding receive and the third send, and the failed event comes last. Nothing is
// then held, so another completeNextSend returns false.
TEST_F(InMemoryConnectionTest, HeldSendsCompleteInOrderAndAFailedOneFailsTheConnection) {
  auto connection = InMemoryConnection::create();
  start(*connection);
  connection->holdSendCompletions(true);
  sendOnce(*connection, "a");
  sendOnce(*connection, "b");
  sendOnce(*connection, "c");
  receiveOnce(*connection);
  executor_.runUntilIdle();
  EXPECT_EQ(connection->heldSendCount(), 3u);
  EXPECT_EQ(connection->sentBytes(), base::toBytes("abc"));
  EXPECT_TRUE(connection->completeNextSend());
  EXPECT_TRUE(connection->completeNextSend("Broken pipe"));
  EXPECT_FALSE(connection->completeNextSend());
  executor_.runUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"ready", "sent a", "receive error: Broken pipe", "sent b: Broken pipe",
                                            "sent c: Broken pipe", "failed: Broken pipe"}));
  EXPECT_TRUE(connection->hasFailed());
}

// The ready event queued before the cancel is still delivered. The outstanding receive fails
// before the cancelled event, the second cancel adds nothing, and the late send fails without
// being recorded.
TEST_F(InMemoryConnectionTest, CancelReportsOnceAndRefusesLaterWork) {
  auto connection = InMemoryConnection::create();
  start(*connection);
  receiveOnce(*connection);
  connection->cancel();
  connection->cancel();
  sendOnce(*connection, "late");
  executor_.runUntilIdle();
  const std::string cancelled(Connection::kCancelledText);
  EXPECT_EQ(log_, (std::vector<std::string>{"ready", "receive error: " + cancelled, "cancelled",
                                            "sent late: " + cancelled}));
  EXPECT_TRUE(connection->sentMessages().empty());
}

// Both ends share one executor, so their lines form a single order. Running it between steps keeps
// that order fixed. Cancelling the server gives the client a normal end of stream, not an error.
TEST_F(InMemoryConnectionTest, PairCarriesBytesBothWaysAndCancelEndsThePeersStream) {
  auto [server, client] = InMemoryConnection::makePair();
  EXPECT_EQ(server->remoteEndpoint(), client->localEndpoint());
  start(*server);
  start(*client);
  sendOnce(*client, "ping");
  receiveOnce(*server);
  executor_.runUntilIdle();
  sendOnce(*server, "pong");
  receiveOnce(*client);
  executor_.runUntilIdle();
  server->cancel();
  receiveOnce(*client);
  executor_.runUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"ready", "ready", "sent ping", "data ping", "sent pong", "data pong",
                                            "cancelled", "end "}));
}

}  // namespace
}  // namespace tandrel::testing
