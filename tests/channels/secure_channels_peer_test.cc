// Both channels over a real loopback TCP connection against a Python device
// (tests/peers/secure_stream_peer.py with python3-cryptography).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/json.h"
#include "platform/asio/asio_executor.h"
#include "platform/asio/tcp_connection.h"
#include "protocol/companion_secure_inbound_channel.h"
#include "protocol/companion_secure_outbound_channel.h"
#include "support/event_log.h"
#include "support/python_json_peer.h"
#include "support/secure_units.h"
#include "support/tcp_loopback.h"
#include "support/test_environment.h"

namespace tandrel::protocol {
namespace {

using network::Connection;
using namespace std::chrono_literals;

// The Python process takes the key as hex text, so both sides work with the same key.
std::string keyHex() {
  auto key = testing::channelTestKey();
  return base::toHex(key);
}

// The payload is a four-byte length of 2 followed by two bytes, the second being the time, so
// frames can be told apart. Times advance by 20 units, the same as the duration, so frame 2 starts
// at 40.
CompanionH264Frame frame(std::int64_t time, bool withRequestID) {
  CompanionH264Frame value;
  value.avccPayload = base::Bytes{0x00, 0x00, 0x00, 0x02, 0x65, static_cast<std::uint8_t>(time)};
  value.presentationTimeValue = time * 20;
  value.presentationTimeScale = 600;
  value.durationValue = 20;
  value.durationTimeScale = 600;
  value.isKeyFrame = time == 0;
  if (withRequestID) value.appliedInputRequestID = CompanionRequestID{*base::Uuid::parse("6F1C0F4E-8B7A-4D2E-9C11-2A3B4C5D6E7F")};
  return value;
}

// Feeds one connection's received bytes to an inbound channel, one receive
// outstanding, as the runtime's receive loop does.
class ReceiveLoop : public std::enable_shared_from_this<ReceiveLoop> {
 public:
  ReceiveLoop(std::shared_ptr<Connection> connection, std::shared_ptr<CompanionSecureInboundChannel> inbound,
              testing::EventLog& log)
      : connection_(std::move(connection)), inbound_(std::move(inbound)), log_(log) {}
  // The callback holds a reference to the loop, which keeps it alive while a receive is
  // outstanding. An error or the end of the stream stops re-arming and so releases it.
  void arm() {
    connection_->receive(Connection::kMaximumReceiveLength, [self = shared_from_this()](network::ConnectionReceiveResult result) {
      if (result.error) {
        self->log_.add("receive error");
        return;
      }
      // Data is passed on before the end is looked at, because one result can carry both the last
      // bytes and the end.
      if (!result.data.empty()) self->inbound_->receive(std::move(result.data));
      if (result.isComplete) {
        // Waits for messages still being processed, so "drained" is logged after the deliveries.
        self->inbound_->finishWhenDrained([self] { self->log_.add("drained"); });
        return;
      }
      self->arm();
    });
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<CompanionSecureInboundChannel> inbound_;
  testing::EventLog& log_;
};

// Network work and channel work run on separate strands of a thread pool, while the test body
// waits on the event log. Each test starts the Python peer first, because the channels need the
// connection it opens.
class SecureChannelsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_TOOL(testing::kSystemPython);
    // A non-zero exit means the import failed, so the tests are skipped rather than reported as
    // broken.
    if (testing::runShell(std::string(testing::kSystemPython) + " -c 'import cryptography' 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs python3-cryptography";
    }
  }
  // Also runs when an assertion ends a test early, with the peer possibly still running.
  // Cancelling the connection comes before the join so that the peer is not left waiting on it,
  // and the pool stops last because the earlier steps may still need its threads. Destroying a
  // thread that is still joinable would end the process.
  void TearDown() override {
    if (inbound_) inbound_->close();
    if (outbound_) outbound_->close();
    if (connection_) connection_->cancel();
    if (peer_.joinable()) peer_.join();
    pool_.stop();
  }

  // Starts the Python device and accepts its connection.
  void startPeer(const std::string& arguments, const std::optional<std::string>& document = std::nullopt) {
    std::string command = std::string(testing::kSystemPython) + " " +
                          (testing::sourceDir() / "tests/peers/secure_stream_peer.py").string() + " " + arguments;
    if (document) {
      auto path = temp_.path() / "document.json";
      // The temporary stream closes at the end of this statement, so the document is fully written
      // before the shell command reads it.
      std::ofstream(path) << *document;
      command += " < " + path.string();
    }
    peerOutput_.clear();
    // The command blocks until the peer exits, so it needs its own thread while the test accepts
    // the connection. That thread writes the status and output, which may be read only after a
    // join.
    peer_ = std::thread([this, command] { peerStatus_ = testing::runShell(command, &peerOutput_); });
    auto socket = acceptor_.accept(20s);
    ASSERT_TRUE(socket) << "the Python peer did not connect";
    connection_ = platform::makeTcpConnection(std::move(*socket));
    connection_->start(*connectionQueue_, [](const network::ConnectionEvent&) {});
  }
  // Joins before reading the peer's results. Unparsable output gives a null value besides the test
  // failure, so callers that need a field check for it first.
  base::Json finishPeer() {
    peer_.join();
    EXPECT_EQ(peerStatus_, 0) << peerOutput_;
    auto result = base::parseJson(peerOutput_);
    EXPECT_TRUE(result.hasValue()) << peerOutput_;
    return result ? *result : base::Json();
  }

  // Needs the connection made by startPeer. The first plain message acts as the signal to switch
  // to sealed frames.
  void startInbound() {
    inbound_ = CompanionSecureInboundChannel::create(
        *channelQueue_,
        [this](CompanionDecodedInboundMessage message, CompanionSecureInboundChannel::Completion completion) {
          if (const auto* plain = message.plainMessage()) {
            log_.add("plain " + std::string(plain->type()));
            // The completion lets the channel go on to the next message, which is sealed, so the
            // key must be in place by then.
            inbound_->activate(testing::channelTestKey());  // before the completion, as the runtime does
          } else {
            const CompanionSecureMessage& secure = *message.secureMessage();
            // Stored before the log line is added, so a test that has seen the line can count on
            // the message being there.
            messages_.push_back(secure);
            log_.add("secure " + std::string(secure.type()));
          }
          completion();
        },
        [this](const std::string& text) { log_.add("failure: " + text); });
    std::make_shared<ReceiveLoop>(connection_, inbound_, log_)->arm();
  }

  // Declared first because the strands and the acceptor below are built from it, and so destroyed
  // after them.
  platform::IoThreadPool pool_{3};
  std::unique_ptr<platform::AsioStrandExecutor> connectionQueue_ = pool_.makeStrand();
  std::unique_ptr<platform::AsioStrandExecutor> channelQueue_ = pool_.makeStrand();
  testing::LoopbackAcceptor acceptor_{pool_.context()};
  testing::TempDir temp_;
  std::thread peer_;
  int peerStatus_ = -1;
  std::string peerOutput_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<CompanionSecureInboundChannel> inbound_;
  std::shared_ptr<CompanionSecureOutboundChannel> outbound_;
  std::vector<CompanionSecureMessage> messages_;  // written on channelQueue_, read after the log says so
  testing::EventLog log_;
};

// Five jobs give six frames, because the first video job sends its format and its frame
// separately. The peer is told to expect six and reports each one it opened, which checks sealing
// against an independent implementation.
TEST_F(SecureChannelsPeerTest, FramesSealedByTheOutboundChannelOpenInPythonInSequence) {
  startPeer("read " + std::to_string(acceptor_.port()) + " " + keyHex() + " 6");
  outbound_ = CompanionSecureOutboundChannel::create(
      *channelQueue_,
      [connection = connection_](base::Bytes unit, CompanionSecureOutboundChannel::SendCompletion completion) {
        connection->send(std::move(unit), std::move(completion));
      },
      [this](const std::string& text) { log_.add("failure: " + text); });
  auto done = [this](std::string job) { return [this, job] { log_.add("done " + job); }; };

  CompanionH264Format format;
  format.width = 1280;
  format.height = 720;
  format.parameterSets = {{0x67, 0x64, 0x00, 0x1F}, {0x68, 0xEE}};
  format.nalUnitHeaderLength = 4;
  // Queued before the key: control first, then video in order.
  outbound_->setBinaryVideoFramesEnabled(true);
  outbound_->enqueueVideo(format, frame(0, true), done("v0"));
  outbound_->enqueueVideo(std::nullopt, frame(1, false), done("v1"));
  outbound_->enqueueControl(CompanionSecureMessage::ping(7), done("ping"));
  outbound_->enqueueControl(CompanionSecureMessage::videoFrame(frame(2, true)), done("frame as control"));
  outbound_->enqueueControl(CompanionSecureMessage::pong(8), done("pong"));
  outbound_->activate(testing::channelTestKey());

  // The jobs complete in sending order, not in the order of the calls: the three control jobs come
  // first although the video was enqueued before them.
  auto entries = log_.waitFor(5);
  EXPECT_EQ(entries, (std::vector<std::string>{"done ping", "done frame as control", "done pong", "done v0", "done v1"}));
  base::Json result = finishPeer();
  ASSERT_TRUE(result.contains("frames")) << peerOutput_;
  const base::Json& frames = result["frames"];
  ASSERT_EQ(frames.size(), 6u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i]["sequence"], i);
  }
  // A frame that does not decode becomes an unknown message, so the comparison fails with a clear
  // difference instead of reading an empty result.
  auto jsonMessage = [&](std::size_t i) {
    auto message = CompanionSecureMessage::decode(frames[i]["json"].get<std::string>());
    EXPECT_TRUE(message.hasValue()) << frames[i].dump();
    return message ? *message : CompanionSecureMessage::unknown("undecodable");
  };
  EXPECT_EQ(jsonMessage(0), CompanionSecureMessage::ping(7));
  // This frame went in as a control job, so it arrives as JSON even though binary video is
  // enabled.
  EXPECT_EQ(jsonMessage(1), CompanionSecureMessage::videoFrame(frame(2, true)));
  EXPECT_EQ(jsonMessage(2), CompanionSecureMessage::pong(8));
  EXPECT_EQ(jsonMessage(3), CompanionSecureMessage::make<CompanionSecureMessageKind::videoFormat>(format));
  // Frames 4 and 5 belong to the video jobs with times 0 and 1. Frame 4 is thus a key frame with a
  // request ID, while frame 5 starts at 20, ends its payload in 01 and has a null ID.
  for (std::size_t i : {4u, 5u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frames[i].contains("video")) << frames[i].dump();
    const base::Json& video = frames[i]["video"];
    CompanionH264Frame expected = frame(static_cast<std::int64_t>(i - 4), i == 4);
    EXPECT_EQ(video["presentationTimeValue"], expected.presentationTimeValue);
    EXPECT_EQ(video["presentationTimeScale"], expected.presentationTimeScale);
    EXPECT_EQ(video["durationValue"], expected.durationValue);
    EXPECT_EQ(video["durationTimeScale"], expected.durationTimeScale);
    EXPECT_EQ(video["isKeyFrame"], expected.isKeyFrame);
    EXPECT_EQ(video["avccPayload"], base::toHex(expected.avccPayload));
    if (expected.appliedInputRequestID) {
      EXPECT_EQ(video["appliedInputRequestID"], expected.appliedInputRequestID->rawValue.text());
    } else {
      EXPECT_TRUE(video["appliedInputRequestID"].is_null());
    }
  }
}

// The plain message takes no sequence number, so the sealed units start at 0. The five log lines
// are one plain message, three sealed ones and the end of the stream; only the sealed ones are
// kept in messages_.
TEST_F(SecureChannelsPeerTest, FramesSealedInPythonAreDeliveredByTheInboundChannel) {
  base::Json document = {
      {"key", keyHex()},
      {"units",
       {{{"plain", R"({"payload":"hello","type":"rejected"})"}},
        {{"sequence", 0}, {"json", R"({"payload":41,"type":"ping"})"}},
        {{"sequence", 1},
         {"video",
          {{"presentationTimeValue", 40},
           {"presentationTimeScale", 600},
           {"durationValue", 20},
           {"durationTimeScale", 600},
           {"isKeyFrame", true},
           {"avccPayload", "0000000265aa"},
           {"appliedInputRequestID", "6F1C0F4E-8B7A-4D2E-9C11-2A3B4C5D6E7F"}}}},
        {{"sequence", 2}, {"json", R"({"payload":42,"type":"pong"})"}}}}};
  startPeer("write " + std::to_string(acceptor_.port()), document.dump());
  startInbound();
  auto entries = log_.waitFor(5);
  EXPECT_EQ(entries, (std::vector<std::string>{"plain rejected", "secure ping", "secure videoFrame", "secure pong",
                                               "drained"}));
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[0], CompanionSecureMessage::ping(41));
  CompanionH264Frame expected;
  expected.presentationTimeValue = 40;
  expected.presentationTimeScale = 600;
  expected.durationValue = 20;
  expected.durationTimeScale = 600;
  expected.isKeyFrame = true;
  expected.avccPayload = {0x00, 0x00, 0x00, 0x02, 0x65, 0xAA};
  expected.appliedInputRequestID = CompanionRequestID{*base::Uuid::parse("6F1C0F4E-8B7A-4D2E-9C11-2A3B4C5D6E7F")};
  EXPECT_EQ(messages_[1], CompanionSecureMessage::videoFrame(expected));
  EXPECT_EQ(messages_[2], CompanionSecureMessage::pong(42));
  // The join in finishPeer blocks until the peer exits, so this side of the connection is ended
  // first.
  connection_->cancel();
  finishPeer();
}

// Each case must give exactly one failure with an exact text. In the first, frame 0 is accepted
// and 2 arrives where 1 is due. In the second, the flags change after sealing, and since they are
// authenticated along with the content, the open fails.
TEST_F(SecureChannelsPeerTest, BadFramesFromPythonEndTheInboundChannel) {
  struct Case {
    const char* name;
    base::Json frames;
    std::string failure;
  };
  const Case cases[] = {
      {"skipped sequence number",
       {{{"sequence", 0}, {"json", R"({"payload":1,"type":"ping"})"}},
        {{"sequence", 2}, {"json", R"({"payload":2,"type":"ping"})"}}},
       "failure: Out-of-sequence frame (2, expected 1)."},
      {"flags switched after sealing",
       {{{"sequence", 0}, {"json", R"({"payload":1,"type":"ping"})"}, {"flipFlags", true}}},
       "failure: Companion authentication failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain message goes first because its delivery is what activates the key; without it the
    // bad frames would not be checked against one.
    base::Json units = base::Json::array({{{"plain", R"({"payload":"hello","type":"rejected"})"}}});
    for (const auto& item : c.frames) units.push_back(item);
    // The log is shared by the cases, so earlier failures have to be left out of the count.
    const std::size_t start = log_.snapshot().size();  // this case's lines follow
    startPeer("write " + std::to_string(acceptor_.port()), base::Json{{"key", keyHex()}, {"units", units}}.dump());
    startInbound();
    // Counts only lines that begin with "failure", so a late "drained" or "receive error" from the
    // previous connection cannot change the result.
    auto failures = [&](const std::vector<std::string>& entries) {
      return std::count_if(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end(),
                           [](const std::string& entry) { return entry.rfind("failure", 0) == 0; });
    };
    auto entries = log_.waitUntil([&](const std::vector<std::string>& all) { return failures(all) > 0; });
    EXPECT_EQ(failures(entries), 1);
    EXPECT_NE(std::find(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end(), c.failure), entries.end())
        << ::testing::PrintToString(entries);
    connection_->cancel();
    finishPeer();
    // Lets go of this case's channel and connection before the next peer starts. The peer's thread
    // has been joined by now, which assigning a new thread to it requires.
    inbound_.reset();
    connection_.reset();
    peer_ = std::thread();
  }
}

}  // namespace
}  // namespace tandrel::protocol
