// Input messages through the runtime: the trust check, the executor, the
// acknowledgement, the applied-input record and the release at the end.

#include <gtest/gtest.h>

#include "runtime/runtime_harness.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionCommandAcknowledgement;
using protocol::CompanionInputEvent;
using protocol::CompanionInputKind;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using Posted = testing::FakeInputBackend::Posted;

// Sends input messages over an established session and follows them to the fake input backend, the
// capture's record of applied inputs and the acknowledgements. Free functions build an event, its
// message and the acknowledgement expected for it, and the random request ID ties these together.
// The fixture's tests let the harness run all the work, while the record test puts input on a
// queue it runs by hand. The last tests check which keys are released when a session closes, a
// stream stops or the runtime stops.
CompanionInputEvent keyEvent(std::uint16_t code, bool down) {
  CompanionInputEvent event;
  event.requestID = CompanionRequestID{base::Uuid::random()};
  event.kind = CompanionInputKind::key;
  event.keyCode = code;
  event.isDown = down;
  return event;
}
CompanionSecureMessage input(const CompanionInputEvent& event) {
  return CompanionSecureMessage::make<Kind::input>(event);
}
// No error means the input was applied; a text means it was refused. Since the request ID is part
// of the comparison, acknowledgements that arrive in the wrong order do not match.
CompanionSecureMessage ack(const CompanionInputEvent& event, std::optional<std::string> error = {}) {
  return CompanionSecureMessage::make<Kind::acknowledgement>(
      CompanionCommandAcknowledgement{event.requestID, std::move(error)});
}

class CompanionServerInputTest : public ::testing::Test {
 protected:
  CompanionServerInputTest() : keys_(harness_.addPairedDevice()) {}

  // Has to be declared before keys_: members are initialised in the order of declaration, and
  // keys_ is obtained from the harness.
  testing::RuntimeHarness harness_;
  testing::PairedDeviceKeys keys_;
};

TEST_F(CompanionServerInputTest, AppliedInputIsRecordedAndAcknowledged) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  const auto press = keyEvent(4, true);
  harness_.sendSecure(device, input(press));
  // Comparing the whole list also shows that nothing else was sent to the device.
  EXPECT_EQ(harness_.newSecure(device), std::vector<CompanionSecureMessage>{ack(press)});
  EXPECT_EQ(harness_.capture->appliedInputs(), std::vector<CompanionRequestID>{press.requestID});
  EXPECT_EQ(harness_.inputBackend->posted(),
            (std::vector<Posted>{CompanionKeyboardEvent{4, true, 0, 0, 0}}));
}

// The input queue runs on its own here, so the test can stop between the
// event being posted and the main queue taking up its completion.
TEST(CompanionServerInputRecord, AnInputIsAppliedForFramesBeforeTheMainQueueRuns) {
  auto inputQueue = std::make_shared<base::ManualExecutor>();
  // The callback swaps the input queue in the runtime's dependencies, and the test keeps a share
  // of the same queue so that it can run it by hand.
  testing::RuntimeHarness harness(
      [&](CompanionServerRuntime::Dependencies& dependencies, base::ManualScheduler&) {
        dependencies.inputQueue = inputQueue;
      });
  const auto keys = harness.addPairedDevice();
  auto device = harness.connect();
  harness.startSession(device, keys);
  const auto press = keyEvent(4, true);
  harness.sendSecure(device, input(press));
  // The message has been received, but its event still waits on the input queue, so nothing may be
  // recorded yet.
  EXPECT_TRUE(harness.capture->appliedInputs().empty());
  // Moves the clock so that the time of posting differs from the time of arrival; a record stamped
  // on arrival would be 7 ms too early.
  harness.advance(std::chrono::milliseconds(7));
  const auto postedAt = harness.scheduler().now();
  // Runs the input queue alone. The completion it hands to the main queue stays there until
  // harness.run(), which is why the record exists below while the acknowledgement does not.
  inputQueue->runUntilIdle();
  // Posted, not yet acknowledged: a frame grabbed now shows the key.
  EXPECT_EQ(harness.capture->appliedInputs(), std::vector<CompanionRequestID>{press.requestID});
  EXPECT_EQ(harness.capture->appliedInputTimes(), std::vector<std::chrono::nanoseconds>{postedAt});
  EXPECT_TRUE(harness.newSecure(device).empty());
  harness.run();
  EXPECT_EQ(harness.newSecure(device), std::vector<CompanionSecureMessage>{ack(press)});
  // Still a single entry: taking up the completion on the main queue must not record the input a
  // second time.
  EXPECT_EQ(harness.capture->appliedInputs(), std::vector<CompanionRequestID>{press.requestID});
}

TEST_F(CompanionServerInputTest, RefusalsAreAcknowledgedWithTheirTextAndNotRecorded) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  CompanionInputEvent empty;
  empty.requestID = CompanionRequestID{base::Uuid::random()};
  empty.kind = CompanionInputKind::text;
  empty.text = "";
  // The refusal travels in an ordinary acknowledgement, and the session stays open afterwards.
  harness_.sendSecure(device, input(empty));
  EXPECT_EQ(harness_.newSecure(device), std::vector<CompanionSecureMessage>{ack(empty, "Invalid keyboard text.")});
  EXPECT_TRUE(harness_.capture->appliedInputs().empty());
  EXPECT_FALSE(device.connection->isCancelled());
}

TEST_F(CompanionServerInputTest, WithoutTrustNothingIsPostedAndTheDeviceIsTold) {
  // Missing trust does not prevent the session from starting. It is the single input that is
  // refused, before it reaches the backend.
  harness_.accessibilityTrusted = false;
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  const auto press = keyEvent(4, true);
  harness_.sendSecure(device, input(press));
  EXPECT_EQ(harness_.newSecure(device), std::vector<CompanionSecureMessage>{
                                            ack(press, "Accessibility permission is missing on the computer.")});
  EXPECT_TRUE(harness_.inputBackend->posted().empty());
  EXPECT_TRUE(harness_.capture->appliedInputs().empty());
}

TEST_F(CompanionServerInputTest, EventsOfOneSessionAreAppliedAndAcknowledgedInOrder) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  const auto first = keyEvent(1, true);
  const auto second = keyEvent(1, false);
  // Both units arrive in one read.
  auto bytes = device.handshake.sealedUnit(input(first));
  const auto more = device.handshake.sealedUnit(input(second));
  bytes.insert(bytes.end(), more.begin(), more.end());
  harness_.send(device, bytes);
  EXPECT_EQ(harness_.newSecure(device), (std::vector<CompanionSecureMessage>{ack(first), ack(second)}));
  EXPECT_EQ(harness_.capture->appliedInputs(), (std::vector<CompanionRequestID>{first.requestID, second.requestID}));
}

TEST_F(CompanionServerInputTest, AClosedSessionReleasesWhatItHeldAndAnswersNoMore) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  harness_.sendSecure(device, input(keyEvent(56, true)));
  harness_.sendSecure(device, input(keyEvent(0, true)));
  // Drops the acknowledgements, and the next line drops the two presses, so that only what the
  // closing itself posts remains to be compared.
  harness_.newSecure(device);
  harness_.inputBackend->takePosted();
  device.connection->peerFinish();
  harness_.run();
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  // Keys are released in the reverse order of pressing: 56 went down before 0, so 0 comes up
  // first.
  EXPECT_EQ(harness_.inputBackend->posted(), (std::vector<Posted>{CompanionKeyboardEvent{0, false, 0, 0, 0},
                                                                  CompanionKeyboardEvent{56, false, 0, 0, 0}}));
}

TEST_F(CompanionServerInputTest, StoppingTheStreamReleasesHeldInputAndInputGoesOn) {
  auto device = harness_.connect();
  harness_.startSession(device, keys_);
  protocol::CompanionStreamRequest request;
  request.requestID = CompanionRequestID{base::Uuid::random()};
  request.framesPerSecond = 30;
  request.bitrate = 8'000'000;
  harness_.sendSecure(device, CompanionSecureMessage::make<Kind::startStream>(request));
  // The key goes down while the stream runs and is never released by the device, so the release
  // seen after stopStream is the runtime's own.
  harness_.sendSecure(device, input(keyEvent(56, true)));
  harness_.newSecure(device);
  harness_.inputBackend->takePosted();
  harness_.sendSecure(device, CompanionSecureMessage::make<Kind::stopStream>(CompanionRequestID{base::Uuid::random()}));
  EXPECT_EQ(harness_.inputBackend->takePosted(), (std::vector<Posted>{CompanionKeyboardEvent{56, false, 0, 0, 0}}));
  const auto press = keyEvent(3, true);
  // Discards what was sent in answer to stopStream, so that the last comparison sees only the
  // acknowledgement of the new press.
  harness_.newSecure(device);
  harness_.sendSecure(device, input(press));
  EXPECT_EQ(harness_.newSecure(device), std::vector<CompanionSecureMessage>{ack(press)});
}

TEST_F(CompanionServerInputTest, StopReleasesTheInputOfEverySession) {
  auto first = harness_.connect();
  harness_.startSession(first, keys_);
  // A second session of the same paired device; each of the two holds a different key.
  auto second = harness_.connect();
  harness_.startSession(second, keys_);
  harness_.sendSecure(first, input(keyEvent(7, true)));
  harness_.sendSecure(second, input(keyEvent(8, true)));
  harness_.inputBackend->takePosted();
  harness_.runtime->stop();
  harness_.run();
  auto posted = harness_.inputBackend->posted();
  // The count has to be checked first, as the loop below would pass on an empty list. The order
  // between the sessions is left open.
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& p : posted) EXPECT_FALSE(std::get<CompanionKeyboardEvent>(p).isDown);
}

}  // namespace
}  // namespace tandrel::runtime
