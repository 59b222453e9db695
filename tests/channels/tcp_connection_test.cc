/*
 * Runs a Connection over a real loopback socket pair, with the test thread as the peer making
 * blocking calls on a raw socket while pool threads run the connection. Callbacks turn events and
 * results into lines of text in one shared log, and the tests check both their wording and their
 * order. A test thread learns of progress by waiting for the log to reach a given length, and in
 * the fixture's tests that length includes the "ready" that start reports first.
 */
#include "platform/asio/tcp_connection.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio_executor.h"
#include "support/event_log.h"
#include "support/tcp_loopback.h"

namespace tandrel::platform {
namespace {

using network::Connection;
using network::ConnectionEvent;
using network::ConnectionReceiveResult;

std::string describe(const ConnectionEvent& event) {
  switch (event.kind) {
    case ConnectionEvent::Kind::ready:
      return "ready";
    case ConnectionEvent::Kind::failed:
      return "failed: " + event.errorText;
    case ConnectionEvent::Kind::cancelled:
      return "cancelled";
  }
  return "?";
}

// The error is checked first, so a result that carries one is logged as an error whatever else it
// holds. The end of the stream is logged with its size because the last bytes and the end may come
// in one result.
std::string describe(const ConnectionReceiveResult& result) {
  if (result.error) return "receive error: " + *result.error;
  if (result.isComplete) return "receive end " + std::to_string(result.data.size());
  return "receive " + std::to_string(result.data.size());
}

class TcpConnectionTest : public ::testing::Test {
 protected:
  TcpConnectionTest() {
    auto [server, client] = testing::makeTcpLoopbackPair(pool_.context());
    // Ports are read while both sockets are still held here; the moves below leave these objects
    // without an endpoint to ask.
    clientPort_ = client.local_endpoint().port();
    serverPort_ = server.local_endpoint().port();
    client_.emplace(std::move(client));
    connection_ = makeTcpConnection(std::move(server));
    connection_->start(*strand_, [this](const ConnectionEvent& event) {
      EXPECT_TRUE(strand_->isCurrent());
      reports_.add(describe(event));
    });
  }
  // The pool is stopped in the body because members are destroyed in reverse order: reports_ and
  // received_ go before pool_, and callbacks holding this could still write to them.
  ~TcpConnectionTest() override {
    connection_->cancel();
    connection_.reset();
    pool_.stop();
  }

  void receiveOnce(std::size_t maximum = Connection::kMaximumReceiveLength) {
    connection_->receive(maximum, [this](ConnectionReceiveResult result) {
      EXPECT_TRUE(strand_->isCurrent());
      // Bytes go in before the report. The report is what wakes the test thread, so the other
      // order would let it read received_ during this insert.
      received_.insert(received_.end(), result.data.begin(), result.data.end());
      reports_.add(describe(result));
    });
  }

  // Declared first because strand_ is made from it and must be destroyed before it.
  IoThreadPool pool_{2};
  std::unique_ptr<AsioStrandExecutor> strand_ = pool_.makeStrand();
  std::optional<asio::ip::tcp::socket> client_;
  std::uint16_t clientPort_ = 0;
  std::uint16_t serverPort_ = 0;
  std::shared_ptr<Connection> connection_;
  testing::EventLog reports_;
  base::Bytes received_;  // written on the strand, read after waitFor
};

TEST_F(TcpConnectionTest, ReportsReadyAndBothEndpoints) {
  EXPECT_EQ(reports_.waitFor(1), std::vector<std::string>{"ready"});
  // The connection owns the server end, so its remote port is the client's local one.
  EXPECT_EQ(connection_->remoteEndpoint(), network::NetworkEndpoint::hostPort("127.0.0.1", clientPort_));
  EXPECT_EQ(connection_->localEndpoint(), network::NetworkEndpoint::hostPort("127.0.0.1", serverPort_));
}

TEST_F(TcpConnectionTest, SendsFromManyThreadsNeverInterleaveAndCompleteInOrder) {
  // Each message is 200 KiB of one byte value, larger than a socket buffer,
  // so interleaved writes would show as mixed runs.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  constexpr std::size_t kSize = 200 * 1024;
  std::mutex orderMutex;
  std::vector<int> queuedOrder;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Tags run from 0 to 19 and fit in a byte: thread 2 with i = 3 gives 13.
        int tag = t * kPerThread + i;
        // Queue order is fixed under the lock so the test knows it.
        std::lock_guard lock(orderMutex);
        queuedOrder.push_back(tag);
        connection_->send(base::Bytes(kSize, static_cast<std::uint8_t>(tag)),
                          [this, tag](std::optional<std::string> error) {
                            reports_.add((error ? "error " : "sent ") + std::to_string(tag));
                          });
      }
    });
  }
  base::Bytes wire(kSize * kThreads * kPerThread);
  // Blocks until all 20 messages, 4,096,000 bytes, are in. Reading before the join keeps the
  // stream draining while the threads queue their sends.
  asio::read(*client_, asio::buffer(wire));
  for (auto& thread : threads) thread.join();

  std::vector<std::string> expected{"ready"};
  for (std::size_t m = 0; m < queuedOrder.size(); ++m) {
    SCOPED_TRACE(m);
    auto tag = static_cast<std::uint8_t>(queuedOrder[m]);
    // Message m fills one fixed slice: m = 3 covers bytes 614,400 to 819,199.
    auto begin = wire.begin() + static_cast<std::ptrdiff_t>(m * kSize);
    EXPECT_EQ(std::count(begin, begin + static_cast<std::ptrdiff_t>(kSize), tag), static_cast<std::ptrdiff_t>(kSize));
    expected.push_back("sent " + std::to_string(queuedOrder[m]));
  }
  EXPECT_EQ(reports_.waitFor(expected.size()), expected);
}

TEST_F(TcpConnectionTest, ReceivesAtMostTheMaximumThenTheEndOfStream) {
  base::Bytes data(150'000);
  // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so a lost or swapped piece
  // shows in the final comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  asio::write(*client_, asio::buffer(data));
  client_->shutdown(asio::ip::tcp::socket::shutdown_send);

  std::size_t count = 1;  // "ready"
  while (true) {
    // Only one receive may be outstanding, so each one waits for its report before the next is
    // made.
    receiveOnce();
    auto entries = reports_.waitFor(++count);
    ASSERT_EQ(entries.size(), count);
    const std::string& last = entries.back();
    // Tested before the plain prefix, because "receive end" also starts with "receive ".
    if (last.rfind("receive end", 0) == 0) break;
    ASSERT_EQ(last.rfind("receive ", 0), 0u) << last;
    // Drops the eight characters of "receive " to leave the number.
    EXPECT_LE(std::stoul(last.substr(8)), Connection::kMaximumReceiveLength);
  }
  EXPECT_EQ(received_, data);
  receiveOnce();  // the end stays the end
  EXPECT_EQ(reports_.waitFor(count + 1).back(), "receive end 0");
}

TEST_F(TcpConnectionTest, SmallMaximumIsHonoured) {
  asio::write(*client_, asio::buffer(std::string("abcdef")));
  // Six bytes with a maximum of four come as four, then two: what did not fit stays for the next
  // receive.
  receiveOnce(4);
  EXPECT_EQ(reports_.waitFor(2).back(), "receive 4");
  receiveOnce(4);
  EXPECT_EQ(reports_.waitFor(3).back(), "receive 2");
  EXPECT_EQ(received_, base::toBytes("abcdef"));
}

TEST_F(TcpConnectionTest, SecondOutstandingReceiveIsRefused) {
  reports_.waitFor(1);
  receiveOnce();
  receiveOnce();
  // The refusal is logged while the first receive still waits. The byte is written only
  // afterwards, and "receive 1" shows that the refusal left the first receive in place.
  EXPECT_EQ(reports_.waitFor(2).back(), "receive error: " + std::string(Connection::kReceivePendingText));
  asio::write(*client_, asio::buffer(std::string("x")));
  EXPECT_EQ(reports_.waitFor(3).back(), "receive 1");
}

TEST_F(TcpConnectionTest, CancelEndsReceiveAndSendsOnceAndClosesTheSocket) {
  reports_.waitFor(1);
  receiveOnce();
  connection_->cancel();
  // The second call must add no second "cancelled" to the log.
  connection_->cancel();
  connection_->send(base::toBytes("late"), [this](std::optional<std::string> error) {
    reports_.add("send: " + error.value_or("ok"));
  });
  const std::string cancelled(Connection::kCancelledText);
  // The waiting receive ends before the event is reported, and a send made after the cancel still
  // gets its answer.
  EXPECT_EQ(reports_.waitFor(4), (std::vector<std::string>{"ready", "receive error: " + cancelled, "cancelled",
                                                           "send: " + cancelled}));
  // The peer sees the end of the stream: our side closed its descriptor.
  std::array<std::uint8_t, 1> byte{};
  std::error_code error;
  client_->read_some(asio::buffer(byte), error);
  EXPECT_EQ(error, asio::error::eof);
  // A later receive's report comes after any second "cancelled" would.
  receiveOnce();
  EXPECT_EQ(reports_.waitFor(5).back(), "receive error: " + cancelled);
  EXPECT_EQ(reports_.snapshot().size(), 5u);
}

TEST_F(TcpConnectionTest, PeerResetFailsOnceWithTheSystemText) {
  reports_.waitFor(1);
  receiveOnce();
  // Linger 0 makes close() send a reset.
  client_->set_option(asio::socket_base::linger(true, 0));
  client_->close();
  auto entries = reports_.waitFor(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], "receive error: Connection reset by peer");
  EXPECT_EQ(entries[2], "failed: Connection reset by peer");
  connection_->send(base::toBytes("late"), [this](std::optional<std::string> error) {
    reports_.add("send: " + error.value_or("ok"));
  });
  // A send after the failure is answered with the failure's own text, not with the text for a
  // cancel.
  EXPECT_EQ(reports_.waitFor(4).back(), "send: Connection reset by peer");
  connection_->cancel();  // cancelling a failed connection still reports cancelled
  EXPECT_EQ(reports_.waitFor(5).back(), "cancelled");
}

TEST(TcpConnectionLifetime, DroppedConnectionClosesItsSocket) {
  IoThreadPool pool(1);
  auto [server, client] = testing::makeTcpLoopbackPair(pool.context());
  {
    // Never started or cancelled, so dropping the last pointer has to close the socket by itself.
    auto connection = makeTcpConnection(std::move(server));
  }
  std::array<std::uint8_t, 1> byte{};
  std::error_code error;
  client.read_some(asio::buffer(byte), error);
  EXPECT_EQ(error, asio::error::eof);
  pool.stop();
}

}  // namespace
}  // namespace tandrel::platform
