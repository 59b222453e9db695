// The curtain between sessions on virtual time: shared by every session that
// wants it, the newest command of a session wins, and a running stream
// restarts so its format, key frame and acknowledgement follow.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/base/captured_log.h"
#include "fakes/runtime/fake_curtain_backend.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;

// Compared word for word with the error in the acknowledgement, so a change to the wording in the
// runtime has to be made here too.
const std::string kNoPhysicalDisplay = "No physical display is available for Curtain Mode.";

// Without an error the acknowledgement means success. Tests compare whole messages, so an
// unexpected error text fails the comparison just as a wrong ID does.
CompanionSecureMessage ack(const CompanionRequestID& id, std::optional<std::string> error = std::nullopt) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({id, std::move(error)});
}

CompanionSecureMessage curtain(const CompanionRequestID& id, bool enabled) {
  return CompanionSecureMessage::make<Kind::curtain>({id, enabled});
}

// Drives the whole runtime through secure messages from paired devices and replaces only the
// curtain backend in the dependencies, so a test can see both the replies and whether the screen
// is blanked.
class CurtainTest : public ::testing::Test {
 protected:
  using Device = RuntimeHarness::Device;

  Device session(const testing::PairedDeviceKeys& keys) { return harness_.readySession(keys); }
  std::vector<CompanionSecureMessage> send(Device& device, const CompanionSecureMessage& message) {
    return harness_.exchange(device, message);
  }
  // Returns just the messages this exchange brought. An empty result means the command has not
  // been answered yet, which the tests with held starts rely on.
  std::vector<CompanionSecureMessage> setCurtain(Device& device, const CompanionRequestID& id, bool enabled) {
    return send(device, curtain(id, enabled));
  }
  // Picks values that are easy to recognise (display 7, 24 frames, 3'000'000 bits), so a restart
  // can be checked for carrying the same settings. It returns void because ASSERT_EQ works only in
  // such functions.
  void startStream(Device& device) {
    protocol::CompanionStreamRequest request;
    request.requestID = CompanionRequestID::random();
    request.displayID = 7;
    request.framesPerSecond = 24;
    request.bitrate = 3'000'000;
    ASSERT_EQ(send(device, CompanionSecureMessage::make<Kind::startStream>(request)), std::vector{ack(request.requestID)});
  }

  // Declared before harness_, because the hook given to the harness copies this pointer into the
  // dependencies and needs it to exist by then.
  std::shared_ptr<testing::FakeCurtainBackend> backend_ = std::make_shared<testing::FakeCurtainBackend>();
  RuntimeHarness harness_{[this](CompanionServerRuntime::Dependencies& dependencies, base::ManualScheduler&) {
    dependencies.curtainBackend = backend_;
  }};
  // Both keys come from harness_ and so must be declared after it. Two pairings give the tests two
  // distinct devices.
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
  testing::PairedDeviceKeys otherKeys_ = harness_.addPairedDevice();
};

TEST_F(CurtainTest, WithoutAStreamTheAcknowledgementComesAtOnceAndCaptureIsLeftAlone) {
  auto device = session(keys_);
  const auto on = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(device, on, true), std::vector{ack(on)});
  EXPECT_TRUE(backend_->isBlank());
  EXPECT_TRUE(harness_.capture->starts().empty());
  // Up already: nothing new is blanked.
  const auto again = CompanionRequestID::random();
  // A repeated enable is still acknowledged under its own ID, though the backend is not asked to
  // blank a second time.
  EXPECT_EQ(setCurtain(device, again, true), std::vector{ack(again)});
  EXPECT_EQ(backend_->blankCount(), 1);

  const auto off = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(device, off, false), std::vector{ack(off)});
  EXPECT_FALSE(backend_->isBlank());
  // Taking the curtain down also clears the windows excluded from capture, even though no stream
  // ever ran.
  ASSERT_FALSE(harness_.capture->excludedWindowIDAssignments().empty());
  EXPECT_TRUE(harness_.capture->excludedWindowIDAssignments().back().empty());
}

TEST_F(CurtainTest, ACommandSupersededDuringItsRestartGetsNoAcknowledgement) {
  auto device = session(keys_);
  startStream(device);
  // Holding starts keeps both restarts pending, so the second command arrives before the first
  // one's restart is done.
  harness_.capture->holdStarts(true);
  const auto first = CompanionRequestID::random();
  const auto second = CompanionRequestID::random();
  EXPECT_TRUE(setCurtain(device, first, true).empty());
  EXPECT_TRUE(setCurtain(device, second, false).empty());
  // The second command does not wait for the first: each has a start of its own in flight. They
  // complete one at a time, the first command's before the second's.
  ASSERT_EQ(harness_.capture->heldStartCount(), 2u);
  ASSERT_TRUE(harness_.capture->completeHeldStart());
  harness_.run();
  // The first start succeeded, yet nothing is sent, because by then a newer command of the same
  // session has taken its place.
  EXPECT_TRUE(harness_.newSecure(device).empty()) << "the first command was superseded";
  ASSERT_TRUE(harness_.capture->completeHeldStart());
  harness_.run();
  EXPECT_EQ(harness_.newSecure(device), std::vector{ack(second)});
  EXPECT_FALSE(backend_->isBlank());
  // The lease stays with the device through both restarts. A curtain change interrupts the stream
  // but does not give it up.
  EXPECT_TRUE(harness_.runtime->streamLease().isOwnedBy(device.id));
}

TEST_F(CurtainTest, TheCurtainStaysWhileAnotherSessionWantsIt) {
  auto first = session(keys_);
  auto second = session(otherKeys_);
  const auto firstOn = CompanionRequestID::random();
  const auto secondOn = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(first, firstOn, true), std::vector{ack(firstOn)});
  EXPECT_EQ(setCurtain(second, secondOn, true), std::vector{ack(secondOn)});
  const auto firstOff = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(first, firstOff, false), std::vector{ack(firstOff)});
  // The first session's off is acknowledged as done although the screen stays blank: it withdraws
  // that session's wish only. The unblank count of 0 shows the curtain did not go down and up
  // again in between.
  EXPECT_TRUE(backend_->isBlank());
  EXPECT_EQ(backend_->unblankCount(), 0);

  // The last session that wants it goes away: down, with no capture restart.
  second.connection->peerFinish();
  // The end of the connection is handled in queued work, so the curtain comes down only once the
  // queue has run.
  harness_.run();
  EXPECT_FALSE(backend_->isBlank());
  // No stream was ever started in this test, so any start at all would come from the curtain.
  EXPECT_TRUE(harness_.capture->starts().empty());
}

TEST_F(CurtainTest, AStreamOfAnotherSessionRestartsAndTheRequesterIsAcknowledgedAfterIt) {
  auto streaming = session(keys_);
  auto requester = session(otherKeys_);
  startStream(streaming);
  ASSERT_EQ(harness_.capture->starts().size(), 1u);
  // The stream's own start may already have asked for key frames, so the check at the end is
  // against this count plus one.
  const int keyFramesBefore = harness_.capture->keyFrameRequests();
  harness_.capture->holdStarts(true);

  const auto on = CompanionRequestID::random();
  EXPECT_TRUE(setCurtain(requester, on, true).empty()) << "the acknowledgement follows the restart";
  ASSERT_EQ(harness_.capture->starts().size(), 2u);
  // Index 1 is the restart, index 0 the start from startStream. The three values must be the ones
  // the streaming session asked for, since the requester never named any.
  const auto& restart = harness_.capture->starts()[1];
  EXPECT_EQ(restart.displayID, 7u);
  EXPECT_EQ(restart.framesPerSecond, 24);
  EXPECT_EQ(restart.bitrate, 3'000'000);

  ASSERT_TRUE(harness_.capture->completeHeldStart());
  harness_.run();
  EXPECT_EQ(harness_.newSecure(requester), std::vector{ack(on)});
  // The streaming session is not told about a change it did not ask for. Only the requester is
  // answered.
  EXPECT_TRUE(harness_.newSecure(streaming).empty());
  EXPECT_EQ(harness_.capture->keyFrameRequests(), keyFramesBefore + 1);
  EXPECT_EQ(harness_.runtime->streamingClientCount(), 1u);
  // The lease still belongs to the session that was streaming. Asking for the curtain does not
  // move the stream to the requester.
  EXPECT_TRUE(harness_.runtime->streamLease().isOwnedBy(streaming.id));
}

TEST_F(CurtainTest, AFailedRestartReleasesTheStreamAndTakesTheCurtainDown) {
  auto device = session(keys_);
  startStream(device);
  // Replaces the result after the first start has succeeded, so it is the restart for the curtain
  // that fails.
  harness_.capture->setStartResult(ScreenCaptureFailure{"The display went away.", false, false});
  const auto on = CompanionRequestID::random();
  // The capture's own text goes into the acknowledgement unchanged, and it comes within the same
  // exchange because starts are not held.
  EXPECT_EQ(setCurtain(device, on, true), std::vector{ack(on, "The display went away.")});
  EXPECT_TRUE(harness_.runtime->streamLease().isIdle());
  EXPECT_EQ(harness_.runtime->streamingClientCount(), 0u);
  EXPECT_FALSE(backend_->isBlank());
}

TEST_F(CurtainTest, NoPhysicalDisplayIsAnsweredWithItsText) {
  backend_->setResult(CurtainBackend::NoPhysicalDisplay{});
  auto device = session(keys_);
  const auto on = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(device, on, true), std::vector{ack(on, kNoPhysicalDisplay)});
  // The same session asks again after a refusal and gets the new reason, so a failed attempt is
  // not remembered as a curtain that is already up.
  backend_->setResult(CurtainBackend::Failed{"The X server refused the gamma."});
  const auto again = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(device, again, true), std::vector{ack(again, "The X server refused the gamma.")});
  EXPECT_TRUE(harness_.capture->starts().empty());
}

TEST_F(CurtainTest, ACurtainThatDropsByItselfIsRestoredOnceAndAnEnableBlanksAgain) {
  // Created before the first command, so that it is already collecting when the restore is logged.
  testing::CapturedCategoryLog log("curtain");
  auto device = session(keys_);
  const auto on = CompanionRequestID::random();
  ASSERT_EQ(setCurtain(device, on, true), std::vector{ack(on)});
  ASSERT_EQ(backend_->blankCount(), 1);

  // Stands for the backend losing the curtain without a command. The restore happens in queued
  // work, hence the run() before the checks.
  backend_->endByItself();
  harness_.run();
  EXPECT_TRUE(backend_->isBlank()) << "restored with a new blank";
  // One blank from the command and one from the restore make 2. The count stays there after the
  // second drop below.
  EXPECT_EQ(backend_->blankCount(), 2);
  EXPECT_TRUE(log.contains(base::LogLevel::notice, "Curtain restored"));

  // Dropping again at once is not followed by another restore: no loop.
  backend_->endByItself();
  harness_.run();
  EXPECT_FALSE(backend_->isBlank());
  EXPECT_EQ(backend_->blankCount(), 2);

  // A later command blanks for real instead of trusting the old state, and
  // says so when it cannot.
  backend_->setResult(CurtainBackend::Failed{"Unable to start Curtain Mode."});
  // The session still wants the curtain from its first command, but the screen is no longer blank.
  // Answering from the wish alone would report success here, so the error shows that the backend
  // was really asked.
  const auto failing = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(device, failing, true), std::vector{ack(failing, "Unable to start Curtain Mode.")});
  backend_->setResult(CurtainBackend::Blanked{});
  const auto again = CompanionRequestID::random();
  EXPECT_EQ(setCurtain(device, again, true), std::vector{ack(again)});
  EXPECT_TRUE(backend_->isBlank());

  // Once no session wants it, an end is only noted.
  harness_.advance(std::chrono::seconds(11));
  const auto off = CompanionRequestID::random();
  setCurtain(device, off, false);
  // The count is read after the off command, as the earlier attempts have already raised it. What
  // matters is that it does not grow when the backend ends by itself.
  const int blanks = backend_->blankCount();
  backend_->endByItself();
  harness_.run();
  EXPECT_EQ(backend_->blankCount(), blanks);
}

TEST_F(CurtainTest, ARestoreThatCannotBlankLeavesTheCurtainDown) {
  auto device = session(keys_);
  const auto on = CompanionRequestID::random();
  ASSERT_EQ(setCurtain(device, on, true), std::vector{ack(on)});
  // Set after the first blank has succeeded, so the command is acknowledged normally and only the
  // restore meets the failure.
  backend_->setResult(CurtainBackend::Failed{"Cannot open display"});
  backend_->endByItself();
  harness_.run();
  EXPECT_FALSE(backend_->isBlank());
  // The count includes failed attempts: 1 for the command and 1 for the restore that failed. A
  // third would mean the restore was tried again.
  EXPECT_EQ(backend_->blankCount(), 2) << "one attempt";
}

TEST_F(CurtainTest, TheRuntimesStopTakesTheCurtainDown) {
  auto device = session(keys_);
  const auto on = CompanionRequestID::random();
  setCurtain(device, on, true);
  ASSERT_TRUE(backend_->isBlank());
  // The session is still connected and still wants the curtain. Stopping the runtime has to
  // override that, or the screen would stay blank with nobody left to lower it.
  harness_.runtime->stop();
  harness_.run();
  EXPECT_FALSE(backend_->isBlank());
}

}  // namespace
}  // namespace tandrel::runtime
