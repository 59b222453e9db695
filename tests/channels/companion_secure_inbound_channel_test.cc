/*
 * Feeds length-prefixed units to an inbound channel and checks what comes out, in which order and
 * when it stops. The channel cuts the received bytes into units and hands over one message at a
 * time; the next unit is decoded only after the completion of the one before. Units are read as
 * plain JSON until activate supplies a key, and from then on as encrypted frames numbered from
 * zero. The fixture writes decodes, messages, failures and finish handlers into one log, so a test
 * can compare their order. Nothing is reported until the manual queue runs.
 */
#include "protocol/companion_secure_inbound_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "protocol/companion_secure_frame_codec.h"
#include "support/secure_units.h"

namespace tandrel::protocol {
namespace {

using testing::channelTestKey;
using testing::concat;
using testing::plainUnit;
using testing::rawUnit;
using testing::secureUnit;

// The longest body a single unit may have, 16,777,216 bytes. Two of them make up the session's
// byte limit of 33,554,432.
constexpr std::size_t kUnitLimit = CompanionSecureFrameCodec::kMaximumUnitLength;

// Turns a message into one line for the log, such as "plain rejected one" or "secure ping 10". A
// reason or a ping value is added only where the message has one.
std::string describe(const CompanionDecodedInboundMessage& message) {
  if (const auto* plain = message.plainMessage()) {
    const std::string* reason = plain->rejectionReason();
    return "plain " + std::string(plain->type()) + (reason ? " " + *reason : "");
  }
  const auto* secure = message.secureMessage();
  if (!secure) return "none";
  const auto* ping = secure->payloadOf<CompanionSecureMessageKind::ping>();
  return "secure " + std::string(secure->type()) + (ping ? " " + std::to_string(*ping) : "");
}

base::Bytes plain(const std::string& reason) { return plainUnit(CompanionPlainMessage::rejected(reason)); }
// The sequence number is passed in, not counted up, so a test can build a frame that arrives out
// of turn.
base::Bytes ping(std::uint64_t value, std::uint64_t sequence) {
  return secureUnit(CompanionSecureMessage::ping(value), sequence);
}

// Drives one channel on a manual executor and logs what it reports. Each
// message's completion is kept for the test to call.
class InboundChannelTest : public ::testing::Test {
 public:
  // The handlers refer to the fixture, which therefore has to outlive the channel. Messages and
  // failures must arrive on the queue, whichever thread caused them. The last handler logs each
  // decode, which comes before the message it yields.
  void makeChannel(std::size_t maximumCount = CompanionSecureInboundChannel::kSessionMaximumPendingPayloadCount,
                   std::size_t maximumBytes = CompanionSecureInboundChannel::kSessionMaximumPendingPayloadByteCount) {
    channel_ = CompanionSecureInboundChannel::create(
        queue_,
        [this](CompanionDecodedInboundMessage message, CompanionSecureInboundChannel::Completion completion) {
          EXPECT_TRUE(queue_.isCurrent());
          log_.push_back(describe(message));
          completions_.push_back(std::move(completion));
          // Runs while the message is still with the application, before its completion. This is
          // where tests activate encryption.
          if (onMessage_) onMessage_(message);
        },
        [this](const std::string& text) {
          EXPECT_TRUE(queue_.isCurrent());
          log_.push_back("failure: " + text);
        },
        maximumCount, maximumBytes, [this] { log_.push_back("decode"); });
  }
  // A fresh channel and log, for each case of a table.
  void restart() {
    log_.clear();
    completions_.clear();
    makeChannel();
  }
  void run() { queue_.runUntilIdle(); }
  // Calls the completion of the newest message and runs the queue.
  void complete() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(completions_.empty());
    completions_.back()();
    run();
  }
  // The name is copied because the handler may run long after this call, even after the channel
  // has been released.
  void finishWhenDrained(const std::string& name) {
    channel_->finishWhenDrained([this, name] { log_.push_back("finished " + name); });
  }
  // Leaves out the decode entries, for tests about what was delivered and not about when decoding
  // took place.
  std::vector<std::string> messagesOnly() const {
    std::vector<std::string> out;
    for (const auto& entry : log_) {
      if (entry != "decode") out.push_back(entry);
    }
    return out;
  }

  // Declared before the channel that works on it, so it is destroyed after it.
  base::ManualExecutor queue_;
  std::shared_ptr<CompanionSecureInboundChannel> channel_;
  std::vector<std::string> log_;
  std::vector<CompanionSecureInboundChannel::Completion> completions_;
  std::function<void(const CompanionDecodedInboundMessage&)> onMessage_;
};

// The second unit is not even decoded ahead of time, as handling the first message may change how
// the next one has to be read. The second run shows that an idle queue does not move things on;
// only the completion does.
TEST_F(InboundChannelTest, SecondUnitOfOneReceiveWaitsForTheFirstCompletion) {
  makeChannel();
  channel_->receive(concat({plain("one"), plain("two")}));
  EXPECT_TRUE(log_.empty());  // nothing inside the call
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"decode", "plain rejected one"}));
  run();
  EXPECT_EQ(log_.size(), 2u);
  complete();
  EXPECT_EQ(log_, (std::vector<std::string>{"decode", "plain rejected one", "decode", "plain rejected two"}));
}

TEST_F(InboundChannelTest, UnitArrivingByteByByteIsDeliveredOnItsLastByte) {
  makeChannel();
  base::Bytes unit = plain("slow");
  // Sends everything but the last byte, so both the four-byte length and the body arrive in
  // pieces.
  for (std::size_t i = 0; i + 1 < unit.size(); ++i) channel_->receive({unit[i]});
  run();
  EXPECT_TRUE(log_.empty());
  channel_->receive({unit.back()});
  run();
  EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected slow"}));
}

TEST_F(InboundChannelTest, CompletionFromAnotherThreadReleasesTheNextMessageOnTheQueue) {
  makeChannel();
  channel_->receive(concat({plain("one"), plain("two")}));
  run();
  // The thread calls a copy of the completion. Nothing may be delivered on that thread, so the log
  // still has one message after the join.
  std::thread other(completions_.back());
  other.join();
  EXPECT_EQ(messagesOnly().size(), 1u);  // the completion only posts
  run();
  EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected one", "plain rejected two"}));
}

// A completion is good for one release. The double call lets "two" through and no more, and
// calling it again while "two" is with the application must not release "three".
TEST_F(InboundChannelTest, CompletionCalledTwiceReleasesOneUnit) {
  makeChannel();
  channel_->receive(concat({plain("one"), plain("two"), plain("three")}));
  run();
  auto first = completions_.back();
  first();
  first();
  run();
  EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected one", "plain rejected two"}));
  first();
  run();
  EXPECT_EQ(messagesOnly().size(), 2u);
  complete();
  EXPECT_EQ(messagesOnly().back(), "plain rejected three");
}

// All three units arrive in one receive, before there is a key. The pings still decode as
// encrypted, because the key is set during the first message and each unit is decoded only when
// its turn comes. Their sequence numbers 0 and 1 show that counting starts with activation.
TEST_F(InboundChannelTest, ActivationBeforeTheCompletionMakesTheNextUnitSecureFromSequenceZero) {
  makeChannel();
  onMessage_ = [this](const CompanionDecodedInboundMessage& message) {
    if (message.plainMessage()) channel_->activate(channelTestKey());
  };
  channel_->receive(concat({plain("auth"), ping(10, 0), ping(11, 1)}));
  run();
  complete();
  complete();
  EXPECT_EQ(messagesOnly(),
            (std::vector<std::string>{"plain rejected auth", "secure ping 10", "secure ping 11"}));
}

// Each bad unit sits between a good message and one that must never be delivered. It does no harm
// while it waits; the failure comes when the first message is completed and the bad unit is
// decoded.
TEST_F(InboundChannelTest, DecodeFailuresEndTheChannelWithTheirText) {
  base::Bytes goodPing = ping(1, 0);
  base::Bytes flippedFlags = goodPing;
  // Byte 7 of the unit: four bytes of length, then offset 3 within the frame. The authentication
  // covers the flags, so changing them fails just like a changed tag.
  flippedFlags[4 + 3] = CompanionSecureFrameCodec::kBinaryVideoFrameFlags;
  base::Bytes badTag = goodPing;
  badTag.back() ^= 0x01;
  base::Bytes wrongKey = secureUnit(CompanionSecureMessage::ping(1), 0, base::crypto::Key32{});
  struct Case {
    const char* name;
    bool activated;
    base::Bytes unit;
    std::string failure;
  };
  const Case cases[] = {
      {"first frame carries 1", true, ping(1, 1), "Out-of-sequence frame (1, expected 0)."},
      {"flags switched to binary", true, flippedFlags, "Companion authentication failed."},
      {"changed tag byte", true, badTag, "Companion authentication failed."},
      {"wrong key", true, wrongKey, "Companion authentication failed."},
      {"too short frame", true, rawUnit(base::Bytes(12, 0x54)), "The Companion frame length is invalid."},
      {"secure frame before activate", false, goodPing, ""},  // any JSON reader text
      {"plain JSON that is no message", false, rawUnit(base::toBytes(R"({"type":"ping"})")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Activation happens while the first message is being handled, so that message is still plain
    // and the bad unit is the first to be read with the key.
    onMessage_ = [this, &c](const CompanionDecodedInboundMessage&) {
      if (c.activated) channel_->activate(channelTestKey());
    };
    channel_->receive(concat({plain("first"), c.unit, plain("behind")}));
    // Asked for while units are still waiting. The failure ends that wait, and the handler has to
    // run before the failure is reported.
    finishWhenDrained("early");
    run();
    EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected first"}));
    log_.clear();
    complete();
    ASSERT_EQ(log_.size(), 3u);
    EXPECT_EQ(log_[0], "decode");
    EXPECT_EQ(log_[1], "finished early");  // before the failure report
    ASSERT_EQ(log_[2].rfind("failure: ", 0), 0u);
    // An empty text in the table leaves the wording open; the size check below then only asks that
    // some text follows the prefix.
    if (!c.failure.empty()) {
      EXPECT_EQ(log_[2], "failure: " + c.failure);
    }
    EXPECT_GT(log_[2].size(), std::string("failure: ").size());
    // Once the channel has failed, neither an old completion nor new bytes may add anything to the
    // log.
    completions_.back()();
    channel_->receive(plain("later"));
    run();
    EXPECT_EQ(log_.size(), 3u);  // the unit behind and later ones: never
    // The handler refers to this round's case, so it is removed before that case goes out of use.
    onMessage_ = nullptr;
  }
}

// The length is checked as soon as its four bytes are in, with no body needed, and one byte over
// the limit is enough. This happens before the queue has run, so even "one" is dropped without
// being decoded.
TEST_F(InboundChannelTest, OversizedPrefixFailsAtOnceAndDropsTheUnitsBeforeIt) {
  makeChannel();
  base::Bytes prefix{0x01, 0x00, 0x00, 0x01};  // 16,777,217
  channel_->receive(concat({plain("one"), plain("two"), prefix}));
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"failure: The Companion frame exceeds the allowed limit."}));
}

// The message with the application counts until it is completed. With 254 units behind it there
// are 255; one more makes 256 and is allowed, two more make 257 and overflow. The empty units are
// not valid messages, but with "held" never completed they are not decoded.
TEST_F(InboundChannelTest, UnitCountLimitCountsTheMessageWithTheApplication) {
  struct Case {
    const char* name;
    std::size_t more;
    bool fails;
  };
  for (const Case& c : {Case{"one more reaches 256", 1, false}, Case{"two more exceed 256", 2, true}}) {
    SCOPED_TRACE(c.name);
    restart();
    // One message with the application, 254 empty units waiting.
    base::Bytes held = plain("held");
    for (int i = 0; i < 254; ++i) {
      auto empty = rawUnit({});
      held.insert(held.end(), empty.begin(), empty.end());
    }
    channel_->receive(held);
    run();
    base::Bytes more;
    for (std::size_t i = 0; i < c.more; ++i) {
      auto empty = rawUnit({});
      more.insert(more.end(), empty.begin(), empty.end());
    }
    channel_->receive(more);
    run();
    if (c.fails) {
      EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected held",
                                                          "failure: Inbound queue overflow (256 payloads / 33554432 bytes)."}));
    } else {
      EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected held"}));
    }
  }
}

// Only bodies count, not the four length bytes. The held message, a full unit and a full unit
// shortened by the held message's body add up to exactly twice the unit limit, which is still
// allowed.
TEST_F(InboundChannelTest, ByteLimitAllowsExactlyTheLimitAndIgnoresIncompleteUnits) {
  makeChannel();
  base::Bytes first = plain("held");
  std::size_t firstBody = first.size() - 4;
  channel_->receive(first);
  channel_->receive(rawUnit(base::Bytes(kUnitLimit, 0x20)));
  channel_->receive(rawUnit(base::Bytes(kUnitLimit - firstBody, 0x20)));
  run();
  EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected held"}));  // exactly 33,554,432 held

  // A prefix and half a body wait uncounted.
  base::Bytes partial = rawUnit(base::Bytes(100, 0x20));
  // Cuts the 104-byte unit down to its prefix and 50 body bytes. The 50 bytes sent later complete
  // it, and only then do its 100 bytes count.
  partial.resize(54);
  channel_->receive(partial);
  run();
  EXPECT_EQ(messagesOnly().size(), 1u);

  // Completing it brings 100 bytes more than the limit.
  channel_->receive(base::Bytes(50, 0x20));
  run();
  EXPECT_EQ(messagesOnly().back(), "failure: Inbound queue overflow (256 payloads / 33554432 bytes).");
}

// Three units against a limit of two overflow before the first is handed over, and the text quotes
// the limits given to this channel, not the defaults.
TEST_F(InboundChannelTest, OverflowTextFollowsTheConfiguredLimits) {
  makeChannel(2, 1000);
  channel_->receive(concat({plain("a"), plain("b"), plain("c")}));
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"failure: Inbound queue overflow (2 payloads / 1000 bytes)."}));
}

// "one" is already with the application when the channel closes, and the other three are dropped.
// A late completion, more bytes and a second close all pass without effect, and closing is not
// reported as a failure.
TEST_F(InboundChannelTest, CloseDropsQueuedUnitsIgnoresCompletionsAndReportsNothing) {
  makeChannel();
  channel_->receive(concat({plain("one"), plain("two"), plain("three"), plain("four")}));
  run();
  channel_->close();
  run();
  completions_.back()();
  channel_->receive(plain("later"));
  channel_->close();
  run();
  EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected one"}));
}

TEST_F(InboundChannelTest, FinishWhenDrained) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter, so the table's lambdas need no capture.
    std::function<void(InboundChannelTest&)> script;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"idle and empty: at once",
       [](InboundChannelTest& t) {
         t.finishWhenDrained("A");
         t.run();
       },
       {"finished A"}},
      {"after the message with the application and the ones behind it",
       [](InboundChannelTest& t) {
         t.channel_->receive(concat({plain("one"), plain("two")}));
         t.finishWhenDrained("A");
         t.run();
         t.complete();
         t.complete();
       },
       {"plain rejected one", "plain rejected two", "finished A"}},
      {"closed: at once",
       [](InboundChannelTest& t) {
         t.channel_->close();
         t.finishWhenDrained("A");
         t.run();
       },
       {"finished A"}},
      {"close runs a waiting handler",
       [](InboundChannelTest& t) {
         t.channel_->receive(plain("one"));
         t.finishWhenDrained("A");
         // Called before the queue has run, and yet "one" is still delivered: closing does not
         // overtake the receive in front of it. The handler then runs without waiting for a
         // completion.
         t.channel_->close();
         t.run();
       },
       {"plain rejected one", "finished A"}},
      {"a second request replaces the first",
       [](InboundChannelTest& t) {
         t.channel_->receive(plain("one"));
         t.finishWhenDrained("A");
         // Only one handler is kept, so "A" is never called.
         t.finishWhenDrained("B");
         t.run();
         t.complete();
       },
       {"plain rejected one", "finished B"}},
      {"released channel: still runs",
       [](InboundChannelTest& t) {
         t.finishWhenDrained("A");
         // The queue has not run yet, so the handler must not depend on the channel being alive.
         t.channel_.reset();
         t.run();
       },
       {"finished A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.script(*this);
    EXPECT_EQ(messagesOnly(), c.expected);
  }
}

// A completion may outlive its channel. Calling it then does nothing, and both the waiting "two"
// and the later "three" go with the channel, unlike a finish handler, which still runs.
TEST_F(InboundChannelTest, ReleasedChannelIgnoresLateWork) {
  makeChannel();
  channel_->receive(concat({plain("one"), plain("two")}));
  run();
  auto completion = completions_.back();
  channel_->receive(plain("three"));
  channel_.reset();
  completion();
  run();
  EXPECT_EQ(messagesOnly(), (std::vector<std::string>{"plain rejected one"}));
}

}  // namespace
}  // namespace tandrel::protocol
