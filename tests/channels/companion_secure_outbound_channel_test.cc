/*
 * Checks the order in which a secure outbound channel sends, limits and completes queued jobs,
 * with a recording send operation in place of a network. A test enqueues control or video jobs,
 * runs the manual queue, then finishes the recorded unit by hand, so the state between handing a
 * unit over and its completion can be examined. Sends, job completions and failures go into one
 * shared log, and most assertions compare its exact order. Nothing is sent before activate
 * supplies the key, and enqueued work takes effect only when the queue runs.
 */
#include "protocol/companion_secure_outbound_channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_executor.h"
#include "protocol/companion_secure_frame_codec.h"
#include "support/secure_units.h"

namespace tandrel::protocol {
namespace {

using testing::channelTestKey;
using testing::describeSealedUnit;
using Channel = CompanionSecureOutboundChannel;

// Time 0 makes a key frame and other times do not. The payload size can be raised to push a unit
// over the codec's limit.
CompanionH264Frame frame(std::int64_t time, std::size_t payloadSize = 8) {
  CompanionH264Frame value;
  value.avccPayload = base::Bytes(payloadSize, 0x65);
  value.presentationTimeValue = time;
  value.presentationTimeScale = 600;
  value.durationValue = 20;
  value.durationTimeScale = 600;
  value.isKeyFrame = time == 0;
  return value;
}

CompanionH264Format format() {
  CompanionH264Format value;
  value.width = 1920;
  value.height = 1080;
  value.parameterSets = {{0x67, 0x42}, {0x68, 0xCE}};
  value.nalUnitHeaderLength = 4;
  return value;
}

// Drives one channel on a manual executor with a send operation that holds
// each unit until the test completes it. The log reads like the wire:
// "send <sequence> <flags> <type>", "done <job>", "failure: <text>".
class OutboundChannelTest : public ::testing::Test {
 public:
  // The send operation stores the completion instead of calling it, so the channel regards the
  // unit as in flight until sent() is called. Both callbacks check that they run on the queue.
  void makeChannel(std::size_t limit = Channel::kSessionMaximumPendingControlJobs,
                   std::size_t byteLimit = Channel::kSessionMaximumPendingControlBytes) {
    channel_ = Channel::create(
        queue_,
        [this](base::Bytes unit, Channel::SendCompletion completion) {
          EXPECT_TRUE(queue_.isCurrent());
          EXPECT_TRUE(pendingSends_.empty()) << "two units in flight";
          // The expected sequence number advances by one per unit handed over, so a skipped or
          // repeated number shows up in the log comparison.
          log_.push_back("send " + describeSealedUnit(unit, wireSequence_++));
          pendingSends_.push_back(std::move(completion));
        },
        [this](const std::string& text) {
          EXPECT_TRUE(queue_.isCurrent());
          log_.push_back("failure: " + text);
        },
        limit, byteLimit);
  }
  // A fresh channel and log, for each case of a table.
  void restart(std::size_t limit = Channel::kSessionMaximumPendingControlJobs,
               std::size_t byteLimit = Channel::kSessionMaximumPendingControlBytes) {
    log_.clear();
    pendingSends_.clear();
    // A new channel numbers its units from zero again, so the expected number has to go back with
    // it.
    wireSequence_ = 0;
    makeChannel(limit, byteLimit);
  }
  void run() { queue_.runUntilIdle(); }
  Channel::Completion done(const std::string& job) {
    return [this, job] { log_.push_back("done " + job); };
  }
  void control(const std::string& job, std::uint64_t value = 0) {
    channel_->enqueueControl(CompanionSecureMessage::ping(value), done(job));
  }
  void video(const std::string& job, bool withFormat, std::int64_t time = 1) {
    channel_->enqueueVideo(withFormat ? std::optional(format()) : std::nullopt, frame(time), done(job));
  }
  void activate() {
    channel_->activate(channelTestKey());
    run();
  }
  // Completes the unit in flight and runs the queue.
  void sent(std::optional<std::string> error = std::nullopt) {
    ASSERT_FALSE(pendingSends_.empty());
    // The completion leaves the deque before the queue runs, because the channel may hand over its
    // next unit during run() and the send operation expects the deque to be empty then.
    auto completion = std::move(pendingSends_.front());
    pendingSends_.pop_front();
    completion(std::move(error));
    run();
  }
  // Each sent() can bring in another unit, so the loop ends only when the channel has nothing more
  // to hand over.
  void sendAll() {
    while (!pendingSends_.empty()) sent();
  }

  // Declared first: a channel that dies with jobs completes them into the log.
  std::vector<std::string> log_;
  std::deque<Channel::SendCompletion> pendingSends_;
  std::uint64_t wireSequence_ = 0;  // what the receiver expects next
  // Members are destroyed in reverse order, so the channel goes while its queue still exists.
  base::ManualExecutor queue_;
  std::shared_ptr<Channel> channel_;
};

// Running the queue without a key leaves both jobs waiting. After activation the first sent()
// hands over unit 1 and then completes c1; the second finds no further work and completes c2.
TEST_F(OutboundChannelTest, JobsWaitForTheKeyThenGoOutFromSequenceZero) {
  makeChannel();
  control("c1", 1);
  control("c2", 2);
  run();
  EXPECT_TRUE(log_.empty());
  activate();
  sendAll();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping", "send 1 1 ping", "done c1", "done c2"}));
}

// The next unit is handed over before the finished job's callback runs, so "send 1" comes before
// "done c1". Code in a completion callback therefore cannot get a job in ahead of the one already
// waiting.
TEST_F(OutboundChannelTest, FinishedJobCompletesAfterTheNextJobsFirstUnitWasHandedOver) {
  makeChannel();
  activate();
  control("c1");
  control("c2");
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping"}));
  sent();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping", "send 1 1 ping", "done c1"}));
}

// A job with a format makes two units, and they stay together: v1's format is unit 0 and its frame
// is unit 1 although two pings arrived in between. The pings then take 2 and 3, ahead of v2, which
// was enqueued before them.
TEST_F(OutboundChannelTest, ControlOvertakesQueuedVideoButNotTheVideoJobInFlight) {
  makeChannel();
  activate();
  video("v1", true, 0);
  video("v2", false, 1);
  run();
  control("c1");
  control("c2");
  run();
  sendAll();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 videoFormat", "send 1 1 videoFrame", "send 2 1 ping",
                                            "done v1", "send 3 1 ping", "done c1", "send 4 1 videoFrame", "done c2",
                                            "done v2"}));
}

// The second number in a send line is the flags value: 3 for a frame sent in binary form, 1 for
// the others. A format stays in the ordinary form even when binary is on, and so does a frame that
// enters through enqueueControl.
TEST_F(OutboundChannelTest, BinaryFormOnlyForVideoFramesOfVideoJobsWhenEnabled) {
  struct Case {
    const char* name;
    bool binary;
    bool asVideoJob;
    bool withFormat;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"video job, binary on", true, true, true, {"send 0 1 videoFormat", "send 1 3 videoFrame", "done job"}},
      {"video job, binary off", false, true, false, {"send 0 1 videoFrame", "done job"}},
      {"frame as a control job, binary on", true, false, false, {"send 0 1 videoFrame", "done job"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    channel_->setBinaryVideoFramesEnabled(c.binary);
    activate();
    if (c.asVideoJob) {
      video("job", c.withFormat);
    } else {
      channel_->enqueueControl(CompanionSecureMessage::videoFrame(frame(1)), done("job"));
    }
    run();
    sendAll();
    EXPECT_EQ(log_, c.expected);
  }
}

// A control job in flight counts towards the limit, a video job does not. With limit 256, one
// control in flight plus 255 waiting is already 256, so another fails; with video in flight the
// 255 waiting leave room for one more.
TEST_F(OutboundChannelTest, ControlBacklogLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    bool videoInFlight;
    std::size_t waiting;
    bool fails;
  };
  const Case cases[] = {
      {"control in flight and 255 waiting: the next fails", 256, false, 255, true},
      {"control in flight and 254 waiting: the next is accepted", 256, false, 254, false},
      {"video in flight and 255 waiting: the next is accepted", 256, true, 255, false},
      {"video in flight and 256 waiting: the next fails", 256, true, 256, true},
      {"limit 0 acts as 1: a second control job fails", 0, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.limit);
    activate();
    if (c.videoInFlight) {
      video("flight", false);
    } else {
      control("flight");
    }
    run();
    for (std::size_t i = 0; i < c.waiting; ++i) control("w" + std::to_string(i));
    run();
    // Drops the setup's own lines, such as the send of the job in flight, so what follows shows
    // only the effect of the extra job.
    log_.clear();
    control("extra");
    run();
    if (!c.fails) {
      EXPECT_TRUE(log_.empty());
      continue;
    }
    // The report names the limit in force, so a configured 0 appears as 1.
    std::string limit = std::to_string(std::max<std::size_t>(c.limit, 1));
    // In flight, then waiting in order, then the rejected job; then the report.
    std::vector<std::string> expected{"done flight"};
    for (std::size_t i = 0; i < c.waiting; ++i) expected.push_back("done w" + std::to_string(i));
    expected.push_back("done extra");
    expected.push_back("failure: Control queue overflow (" + limit + " pending jobs).");
    EXPECT_EQ(log_, expected);
    // The unit handed over before the overflow can still be completed by the network. That must
    // neither complete its job again nor start another send, and a job enqueued after the failure
    // is completed without being sent.
    sent();  // late completion: nothing
    control("after");
    run();
    expected.push_back("done after");
    EXPECT_EQ(log_, expected);
  }
}

// The format is already handed over and cannot be recalled, but its frame can be dropped. Waiting
// video completes first, then the job in flight, hence v2 before v1. The ping must still wait for
// the format's completion, and it gets sequence 1 because the dropped frame used up no number.
TEST_F(OutboundChannelTest, DiscardWhileTheFormatOfAFormatAndFrameJobIsInFlight) {
  makeChannel();
  activate();
  video("v1", true, 0);
  video("v2", false, 1);
  control("c1");
  run();
  channel_->discardPendingVideo();
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 videoFormat", "done v2", "done v1"}));
  sent();  // the format's completion starts the next job; the frame never goes
  sendAll();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 videoFormat", "done v2", "done v1", "send 1 1 ping",
                                            "done c1"}));
}

// Discarding works before a key exists. The five final entries are three video completions, one
// ping sent and that ping's completion.
TEST_F(OutboundChannelTest, DiscardCompletesWaitingVideoInOrderAndSendsNone) {
  makeChannel();
  video("v1", false);
  video("v2", false);
  video("v3", false);
  control("c1");
  channel_->discardPendingVideo();
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"done v1", "done v2", "done v3"}));
  activate();
  sendAll();
  EXPECT_EQ(log_.back(), "done c1");
  EXPECT_EQ(log_.size(), 5u);
}

// Only the waiting video job completes at once. The ping's completion still depends on its send,
// so "done c1" comes last.
TEST_F(OutboundChannelTest, DiscardLeavesAControlJobInFlightAlone) {
  makeChannel();
  activate();
  control("c1");
  video("v1", false);
  run();
  channel_->discardPendingVideo();
  run();
  sendAll();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping", "done v1", "done c1"}));
}

// Jobs complete in the order in flight, waiting control, waiting video, and the failure is
// reported after them. Closing, discarding or activating afterwards adds nothing to the five
// entries.
TEST_F(OutboundChannelTest, SendErrorFailsWithItsTextAndCompletesEveryJobOnce) {
  makeChannel();
  activate();
  video("v1", true);
  control("c1");
  video("v2", false);
  run();
  sent("Broken pipe");
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 videoFormat", "done v1", "done c1", "done v2",
                                            "failure: Broken pipe"}));
  channel_->close();
  channel_->discardPendingVideo();
  channel_->activate(channelTestKey());
  run();
  EXPECT_EQ(log_.size(), 5u);
}

// Closing completes the same groups in the same order as a failure but makes no report. A second
// close has no effect, and a job enqueued later is completed without being sent, even when it has
// no callback to call.
TEST_F(OutboundChannelTest, CloseCompletesInFlightThenControlThenVideoAndReportsNothing) {
  makeChannel();
  activate();
  control("c1");
  video("v1", false);
  control("c2");
  video("v2", false);
  control("c3");
  run();
  channel_->close();
  channel_->close();
  run();
  sent();  // arrives after close: ignored
  control("late");
  channel_->enqueueControl(CompanionSecureMessage::ping(9));  // nothing to complete
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping", "done c1", "done c2", "done c3", "done v1", "done v2",
                                            "done late"}));
}

// What a device that stopped reading makes a session queue: 4 MiB texts.
CompanionSecureMessage largeClipboardReply() {
  // The shift gives 4 × 1,048,576 = 4,194,304 characters, and encoding adds the message's JSON
  // around them.
  CompanionClipboardCommand reply;
  reply.text = std::string(std::size_t{4} << 20, 'a');
  return CompanionSecureMessage::make<CompanionSecureMessageKind::clipboardUpdate>(reply);
}

// The byte limit is 67,108,864, or 64 MiB. Each encoded reply is slightly over 4 MiB, so 15 fit
// and the sixteenth overflows. The log then holds one send, 15 completions of accepted jobs, the
// rejected job's completion and the failure, 18 entries in total.
TEST_F(OutboundChannelTest, ControlBacklogByteLimitEndsAStalledSession) {
  makeChannel();
  activate();
  const auto reply = largeClipboardReply();
  const std::size_t each = reply.encode()->size();
  std::size_t accepted = 0;
  // The bound of 64 only stops the loop if the limit never triggers; the check after it would then
  // fail.
  for (; accepted < 64; ++accepted) {
    channel_->enqueueControl(reply, done("r" + std::to_string(accepted)));
    run();
    if (log_.back().rfind("failure: ", 0) == 0) break;
    EXPECT_EQ(channel_->pendingControlBytes(), (accepted + 1) * each) << "the one in flight counts too";
  }
  EXPECT_EQ(accepted, Channel::kSessionMaximumPendingControlBytes / each);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "failure: Control queue overflow (67108864 pending bytes).");
  EXPECT_EQ(log_.size(), 1 + accepted + 2) << "one unit sent; every job completed, the rejected one too";
  EXPECT_EQ(channel_->pendingControlBytes(), 0u);
}

// Filling the limit exactly is allowed: three replies use 3 × each bytes. The first completion
// frees one share, which r3 takes up again, so even a small ping is then too much.
TEST_F(OutboundChannelTest, SentJobsGiveTheirBytesBack) {
  const auto reply = largeClipboardReply();
  const std::size_t each = reply.encode()->size();
  restart(Channel::kSessionMaximumPendingControlJobs, 3 * each);
  activate();
  for (int i = 0; i < 3; ++i) channel_->enqueueControl(reply, done("r" + std::to_string(i)));
  run();
  EXPECT_EQ(channel_->pendingControlBytes(), 3 * each);
  sent();  // the first leaves
  EXPECT_EQ(channel_->pendingControlBytes(), 2 * each);
  channel_->enqueueControl(reply, done("r3"));
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 clipboardUpdate", "send 1 1 clipboardUpdate", "done r0"}));
  channel_->enqueueControl(CompanionSecureMessage::ping(1), done("ping"));
  run();
  EXPECT_EQ(log_.back(), "failure: Control queue overflow (" + std::to_string(3 * each) + " pending bytes).");
}

// The JSON text a sealed unit carries.
std::string plaintextOf(base::Bytes unit) {
  using Codec = CompanionSecureFrameCodec;
  // A unit is a length prefix, a header, a nonce, the ciphertext and a tag. The prefix is cut off
  // first because it takes no part in the authenticated open.
  const std::span<std::uint8_t> body = std::span(unit).subspan(Codec::kLengthPrefixSize);
  const auto key = channelTestKey();
  // Opening overwrites the ciphertext inside the unit, so the plaintext afterwards lies between
  // the nonce and the tag. The unit is taken by value for this reason.
  EXPECT_TRUE(base::crypto::chaChaPolyOpenInPlace(key, body.first(Codec::kHeaderSize), body.subspan(Codec::kHeaderSize)));
  const auto plaintext = body.subspan(Codec::kHeaderSize + base::crypto::kChaChaPolyNonceSize);
  return std::string(base::asText(plaintext.first(plaintext.size() - base::crypto::kChaChaPolyTagSize)));
}

// Compares the decrypted text with the message's own encoding, so a large record must produce the
// same bytes as a small one, however the channel assembles the unit.
TEST_F(OutboundChannelTest, AFileResponseCarriesItsRecordByteForByteAndCountsItsEncodedSize) {
  struct Case {
    const char* name;
    std::size_t recordSize;
    std::optional<std::string> errorMessage;
  };
  const Case cases[] = {{"small record", 100, std::nullopt},
                        {"record just large enough to be written apart", 65'536, std::nullopt},
                        {"a chunk's record", 5'592'500, std::nullopt},
                        {"record beside an error text", 70'000, "odd +++ text"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes record(c.recordSize);
    // The pattern visits all 256 byte values before repeating, because 7 is odd. For example,
    // index 36 gives 255 and index 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto message = CompanionSecureMessage::make<CompanionSecureMessageKind::fileResponse>(
        {CompanionRequestID::random(), record, c.errorMessage});
    const std::string expected = *message.encode();
    base::Bytes unit;
    // The completion is dropped without being called, so the job stays pending and its bytes can
    // still be counted below.
    channel_ = Channel::create(queue_, [&unit](base::Bytes sealed, Channel::SendCompletion) { unit = std::move(sealed); },
                               [](const std::string& text) { ADD_FAILURE() << text; });
    channel_->activate(channelTestKey());
    channel_->enqueueControl(message, done("reply"));
    run();
    // The count uses the encoded text, not the longer sealed unit with its header, nonce and tag.
    EXPECT_EQ(channel_->pendingControlBytes(), expected.size());
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(plaintextOf(std::move(unit)), expected);
  }
}

// A job that cannot be encoded is completed like others, then ends the channel with a failure.
// Only the start of the report is checked, so its wording may change.
TEST_F(OutboundChannelTest, MessageThatCannotBeEncodedFailsAndSendsNothing) {
  makeChannel();
  activate();
  CompanionClipboardCommand command;
  command.text = std::string("\xFF\xFE", 2);  // not UTF-8
  channel_->enqueueControl(CompanionSecureMessage::make<CompanionSecureMessageKind::clipboardUpdate>(command),
                           done("bad"));
  run();
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "done bad");
  EXPECT_EQ(log_[1].rfind("failure: ", 0), 0u);
  EXPECT_TRUE(pendingSends_.empty());
}

// The payload alone is as long as a whole unit may be, so what either form adds takes it over the
// limit. Nothing is sent, but the job completes.
TEST_F(OutboundChannelTest, FrameOverTheUnitLimitFails) {
  struct Case {
    const char* name;
    bool binary;
  };
  for (const Case& c : {Case{"binary", true}, Case{"JSON", false}}) {
    SCOPED_TRACE(c.name);
    restart();
    channel_->setBinaryVideoFramesEnabled(c.binary);
    activate();
    channel_->enqueueVideo(std::nullopt, frame(1, CompanionSecureFrameCodec::kMaximumUnitLength), done("huge"));
    run();
    EXPECT_EQ(log_, (std::vector<std::string>{"done huge", "failure: The Companion frame exceeds the allowed limit."}));
  }
}

// The last reference goes while c1 is in flight and c2's enqueue is still a task on the queue.
// Both jobs must complete exactly once, c2 is never sent, and the late completion from another
// thread must do no harm.
TEST_F(OutboundChannelTest, ReleasedChannelStillCompletesJobs) {
  makeChannel();
  activate();
  control("c1");
  run();
  control("c2");
  auto completion = std::move(pendingSends_.front());
  pendingSends_.clear();
  channel_.reset();  // c2 still waits to be enqueued
  run();
  std::thread network([&] { completion(std::nullopt); });
  network.join();
  run();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping", "done c1", "done c2"}));
}

// A network thread may call the completion, but the channel's work must move to its queue. The log
// therefore still has one entry after the join, and the next send appears only once the queue
// runs.
TEST_F(OutboundChannelTest, SendCompletionFromAnotherThreadContinuesOnTheQueue) {
  makeChannel();
  activate();
  control("c1");
  control("c2");
  run();
  auto completion = std::move(pendingSends_.front());
  pendingSends_.pop_front();
  std::thread network([&] { completion(std::nullopt); });
  network.join();
  EXPECT_EQ(log_.size(), 1u);
  run();
  sendAll();
  EXPECT_EQ(log_, (std::vector<std::string>{"send 0 1 ping", "send 1 1 ping", "done c1", "done c2"}));
}

// Eight threads race to complete one gate, and the callback must run for just one of them. The
// counter is atomic so that a double run would be counted reliably.
TEST(CompletionGate, RunsItsCompletionOnceAcrossThreads) {
  std::atomic<int> runs{0};
  Channel::CompletionGate gate([&] { ++runs; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { gate.complete(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace tandrel::protocol
