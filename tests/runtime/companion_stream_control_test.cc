// Stream control on virtual time: the lease between sessions and devices,
// superseded starts, the video route's format-before-frame rule and the
// encoder completions, capture failures and adaptive reconfiguration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/base/captured_log.h"
#include "runtime/companion_runtime_error.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;
using Failure = ScreenCaptureFailure;

// Checks who may control the one video stream and what happens to encoded frames on their way to a
// device. Devices send start, stop, key frame and tier cap requests; the capture fake records them
// and lets a test hold or fail its work; the answers are acknowledgements that carry the request's
// id. The lease links the two sides: a start takes it, a stop can pass through a releasing state
// while the capture winds down, and failures return it to idle. Frames pushed in by deliver() go
// to the owner's session, and completions_ shows when each one is given back to the encoder.
const std::string kBusy = "The video stream is already in use by another iPad.";
const std::string kNotOwner = "This session does not control the video stream.";
const std::string kNotAdaptive = "The active video stream is not adaptive.";

// Each call draws a new random id, so a test can tell from the acknowledgement which of its
// requests was answered. A stream started this way is not adaptive.
protocol::CompanionStreamRequest ownSettings(std::optional<std::uint32_t> displayID = std::nullopt) {
  protocol::CompanionStreamRequest request;
  request.requestID = CompanionRequestID::random();
  request.displayID = displayID;
  request.framesPerSecond = 30;
  request.bitrate = 4'000'000;
  return request;
}

protocol::CompanionStreamRequest serverDefaults() {
  auto request = ownSettings();
  // The 30 frames per second set by ownSettings stay in the request, but this flag outranks them:
  // the capture is started at 60.
  request.usesServerVideoDefaults = true;
  return request;
}

// Without an error text this is the success answer; with one it is a refusal of the same request.
CompanionSecureMessage ack(const CompanionRequestID& id, std::optional<std::string> error = std::nullopt) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({id, std::move(error)});
}

capture::H264EncodedFrame encodedFrame(std::int64_t pts, bool key, std::size_t parameterSets = 0) {
  capture::H264EncodedFrame frame;
  // The payload is length-prefixed: 0, 0, 0, 2 announces the two bytes that follow. The last byte
  // is the low byte of pts, so frames with different small times differ.
  frame.avccPayload = {0, 0, 0, 2, 0x65, static_cast<std::uint8_t>(pts)};
  frame.presentationTime = {pts, 600, capture::MediaTime::kValid, 0};
  // With 600 ticks per second, 20 ticks last 1/30 of a second.
  frame.duration = {20, 600, capture::MediaTime::kValid, 0};
  frame.isKeyFrame = key;
  frame.width = 1280;
  frame.height = 720;
  // A count of 2 gives {0x67, 0x42} and {0x68, 0x42}, the pair a complete format needs. A count of
  // 1 gives just the first, for testing an incomplete key frame.
  for (std::size_t index = 0; index < parameterSets; ++index) {
    frame.parameterSets.push_back({static_cast<std::uint8_t>(0x67 + index), 0x42});
  }
  return frame;
}

class StreamControlTest : public ::testing::Test {
 protected:
  using Device = RuntimeHarness::Device;

  // Calling this twice with the same keys gives two sessions of one device, which the takeover
  // test depends on.
  Device session(const testing::PairedDeviceKeys& keys) { return harness_.readySession(keys); }
  // Returns just the replies that are new for this device. An empty result means the request has
  // not been answered, not that it was refused.
  std::vector<CompanionSecureMessage> send(Device& device, const CompanionSecureMessage& message) {
    return harness_.exchange(device, message);
  }
  std::vector<CompanionSecureMessage> start(Device& device, const protocol::CompanionStreamRequest& request) {
    return send(device, CompanionSecureMessage::make<Kind::startStream>(request));
  }
  std::vector<CompanionSecureMessage> stop(Device& device, const CompanionRequestID& id) {
    return send(device, CompanionSecureMessage::make<Kind::stopStream>(id));
  }
  // Hands a frame to the runtime's handler; counts its completions.
  void deliver(capture::H264EncodedFrame frame) {
    // The callback can run later than this call: a frame held back by the flight window completes
    // only when a receipt makes room.
    harness_.capture->deliver(std::move(frame), [this] { ++completions_; });
    harness_.run();
  }
  const CompanionStreamLease& lease() { return harness_.runtime->streamLease(); }

  RuntimeHarness harness_;
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
  // A second paired device, to set a rival device apart from a newer session of the same one.
  testing::PairedDeviceKeys otherKeys_ = harness_.addPairedDevice();
  int completions_ = 0;
};

TEST_F(StreamControlTest, StartIsAnsweredOnceTheCaptureRunsWithTheRequestedSettings) {
  auto device = session(keys_);
  // Keeps the start pending, so the test can look at the state between the request and the running
  // capture.
  harness_.capture->holdStarts(true);
  auto request = ownSettings(7);
  request.maximumWidth = 1000;
  EXPECT_TRUE(start(device, request).empty());
  ASSERT_EQ(harness_.capture->starts().size(), 1u);
  const auto& started = harness_.capture->starts()[0];
  EXPECT_EQ(started.displayID, 7u);
  EXPECT_EQ(started.framesPerSecond, 30);
  EXPECT_EQ(started.bitrate, 4'000'000);
  EXPECT_EQ(started.maximumWidth, 1000);
  // A limit the device leaves out is passed on as absent and not filled in from the width.
  EXPECT_EQ(started.maximumHeight, std::nullopt);
  // The session already owns the lease, but a pending start does not count as streaming.
  EXPECT_EQ(harness_.runtime->streamingClientCount(), 0u);

  ASSERT_TRUE(harness_.capture->completeHeldStart());
  harness_.run();
  EXPECT_EQ(harness_.newSecure(device), std::vector{ack(request.requestID)});
  EXPECT_EQ(harness_.runtime->streamingClientCount(), 1u);
  // The start asks for this key frame by itself, since the device can show nothing until one
  // arrives. The device's own request below brings the count to 2.
  EXPECT_EQ(harness_.capture->keyFrameRequests(), 1);

  const auto keyFrame = CompanionRequestID::random();
  EXPECT_EQ(send(device, CompanionSecureMessage::make<Kind::requestKeyFrame>(keyFrame)), std::vector{ack(keyFrame)});
  EXPECT_EQ(harness_.capture->keyFrameRequests(), 2);
}

TEST_F(StreamControlTest, AnotherDeviceIsRefusedWhileTheStreamIsOwnedOrStopping) {
  auto owner = session(keys_);
  auto other = session(otherKeys_);
  start(owner, ownSettings());
  auto refused = ownSettings();
  EXPECT_EQ(start(other, refused), std::vector{ack(refused.requestID, kBusy)});

  // Holds the lease in its releasing state, where neither the old owner nor a rival may use the
  // stream.
  harness_.capture->holdStops(true);
  const auto stopID = CompanionRequestID::random();
  // The acknowledgement of a stop waits until the capture has really stopped.
  EXPECT_TRUE(stop(owner, stopID).empty());
  EXPECT_EQ(lease().state(), CompanionStreamLease::State{CompanionStreamLease::Releasing{owner.id}});
  EXPECT_EQ(start(other, refused), std::vector{ack(refused.requestID, kBusy)}) << "releasing by a live session";
  // Ownership ends when the first stop is accepted, so the repeat is refused even though the
  // release is still under way.
  EXPECT_EQ(stop(owner, stopID), std::vector{ack(stopID, kNotOwner)}) << "a second stop";

  ASSERT_TRUE(harness_.capture->completeHeldStop());
  harness_.run();
  EXPECT_TRUE(lease().isIdle());
  // One answer only: the second stop was refused at once and leaves nothing behind to be answered
  // here.
  EXPECT_EQ(harness_.newSecure(owner), std::vector{ack(stopID)});
  auto later = ownSettings();
  EXPECT_EQ(start(other, later), std::vector{ack(later.requestID)});
}

TEST_F(StreamControlTest, ANewerSessionOfTheSameDeviceTakesOverAndClosesTheOldOne) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto old = session(keys_);
  start(old, ownSettings());
  // Noted before the takeover, because the capture must pass to the newer session without a stop
  // in between.
  const int stopsBefore = harness_.capture->stopCount();
  auto newer = session(keys_);
  auto request = ownSettings();
  // The same device paired with both sessions, so the runtime lets the newer one in where a
  // different device would be told the stream is busy.
  EXPECT_EQ(start(newer, request), std::vector{ack(request.requestID)});
  EXPECT_TRUE(old.connection->isCancelled());
  EXPECT_TRUE(lease().isOwnedBy(newer.id)) << "the old session's close left the lease alone";
  EXPECT_EQ(harness_.capture->stopCount(), stopsBefore);
  EXPECT_EQ(log.lines(), (std::vector<testing::CapturedCategoryLog::Line>{
                             {base::LogLevel::info, "Stream taken over by a newer session of the same iPad."}}));
}

TEST_F(StreamControlTest, AStopDuringAPendingStartAnswersOnlyTheStop) {
  auto device = session(keys_);
  harness_.capture->holdStarts(true);
  auto request = ownSettings();
  EXPECT_TRUE(start(device, request).empty());
  const auto stopID = CompanionRequestID::random();
  // The stop is answered at once, although the start it overrides is still held in the capture.
  EXPECT_EQ(stop(device, stopID), std::vector{ack(stopID)});
  EXPECT_TRUE(lease().isIdle());
  // The late completion belongs to a start that no longer counts. Treating it as current would
  // give an idle lease an owner again and count a streaming client.
  ASSERT_TRUE(harness_.capture->completeHeldStart());
  harness_.run();
  EXPECT_TRUE(harness_.newSecure(device).empty()) << "the superseded start gets no answer";
  EXPECT_TRUE(lease().isIdle());
  EXPECT_EQ(harness_.runtime->streamingClientCount(), 0u);
}

TEST_F(StreamControlTest, OnlyTheNewestOfTwoStartsIsAnswered) {
  auto device = session(keys_);
  harness_.capture->holdStarts(true);
  auto first = ownSettings();
  auto second = ownSettings();
  start(device, first);
  // Sent while the first start is still held, so both are in flight for one session and completing
  // the first must not produce an answer.
  start(device, second);
  while (harness_.capture->completeHeldStart()) harness_.run();
  EXPECT_EQ(harness_.newSecure(device), std::vector{ack(second.requestID)});
}

TEST_F(StreamControlTest, RefusalsOfSessionsThatDoNotControlTheStream) {
  auto device = session(keys_);
  harness_.capture->holdStarts(true);
  start(device, ownSettings());
  const auto id = CompanionRequestID::random();
  // Owning the lease is not enough for a key frame request; the stream must also be running.
  EXPECT_EQ(send(device, CompanionSecureMessage::make<Kind::requestKeyFrame>(id)), std::vector{ack(id, kNotOwner)})
      << "owner, not streaming yet";
  auto bystander = session(otherKeys_);
  EXPECT_EQ(stop(bystander, id), std::vector{ack(id, kNotOwner)});
  // The tier cap is judged by whether the session has an adaptive stream, so a bystander is told
  // that and not that it lacks control.
  EXPECT_EQ(send(bystander, CompanionSecureMessage::make<Kind::setVideoTierCap>({id})),
            std::vector{ack(id, kNotAdaptive)});
}

TEST_F(StreamControlTest, AFailedStartReleasesTheLeaseWithTheCaptureText) {
  struct Case {
    const char* name;
    // The flag in the second case marks a refused screen recording. Its raw text "denied" is then
    // replaced by the longer explanation, while other failures pass their text through unchanged.
    Failure failure;
    std::string text;
  };
  const Case cases[] = {
      {"other error", {"The display is gone."}, "The display is gone."},
      {"screen recording refused", {"denied", true},
       "Screen Recording is not available: this computer\u2019s X display could not be read. Make sure an X11 "
       "desktop session is running, then try again."},
  };
  auto device = session(keys_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.capture->setStartResult(c.failure);
    auto request = ownSettings();
    EXPECT_EQ(start(device, request), std::vector{ack(request.requestID, c.text)});
    // The same device starts again in the next round, which works only if the failed start gave
    // the lease back.
    EXPECT_TRUE(lease().isIdle());
  }
}

TEST_F(StreamControlTest, OwnerGoneReleasesAfterTheStopAndOthersMayStartMeanwhile) {
  auto owner = session(keys_);
  start(owner, ownSettings());
  harness_.capture->holdStops(true);
  // No stop message is sent here: losing the owner's connection is what makes the runtime stop the
  // capture and begin the release.
  harness_.runtime->connectionDidClose(owner.id);
  harness_.run();
  EXPECT_EQ(lease().state(), CompanionStreamLease::State{CompanionStreamLease::Releasing{owner.id}});
  ASSERT_TRUE(harness_.capture->completeHeldStop());
  harness_.run();
  EXPECT_TRUE(lease().isIdle());

  auto again = session(keys_);
  start(again, ownSettings());
  // Stops are still held, so this leaves the lease releasing again, this time while another device
  // asks for it.
  harness_.runtime->connectionDidClose(again.id);
  harness_.run();
  auto other = session(otherKeys_);
  auto request = ownSettings();
  // Compare the refusal while a live session was releasing: once the releasing session is gone, a
  // new start need not wait for the stop to finish.
  EXPECT_EQ(start(other, request), std::vector{ack(request.requestID)}) << "releasing by a gone session";
}

TEST_F(StreamControlTest, FramesWaitForAKeyFrameWithItsParameterSets) {
  auto device = session(keys_);
  start(device, ownSettings());
  deliver(encodedFrame(1, false));
  // A key frame with a single parameter set is dropped like an ordinary frame, because no complete
  // format can be sent ahead of it.
  deliver(encodedFrame(2, true, 1));
  EXPECT_EQ(completions_, 2) << "dropped frames are released at once";
  EXPECT_TRUE(harness_.newSecure(device).empty());

  deliver(encodedFrame(3, true, 2));
  auto messages = harness_.newSecure(device);
  // The format comes first, then the frame. A decoder cannot use the frame before it knows the
  // parameter sets.
  ASSERT_EQ(messages.size(), 2u);
  const auto* format = messages[0].payloadOf<Kind::videoFormat>();
  ASSERT_NE(format, nullptr) << messages[0].type();
  EXPECT_EQ(*format, (protocol::CompanionH264Format{1280, 720, {{0x67, 0x42}, {0x68, 0x42}}, 4}));
  const auto* frame = messages[1].videoFramePayload();
  ASSERT_NE(frame, nullptr);
  // The time travels as value and scale, 3 over 600, with no conversion to seconds.
  EXPECT_EQ(frame->presentationTimeValue, 3);
  EXPECT_EQ(frame->presentationTimeScale, 600);
  EXPECT_EQ(frame->durationValue, 20);
  EXPECT_TRUE(frame->isKeyFrame);

  deliver(encodedFrame(4, false));
  deliver(encodedFrame(5, true, 2));  // mid-stream: a format again
  messages = harness_.newSecure(device);
  // Frame 4 goes out alone, and frame 5 brings a format of its own because it is a key frame with
  // both parameter sets.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].type(), "videoFrame");
  EXPECT_EQ(messages[1].type(), "videoFormat");
  EXPECT_EQ(messages[2].type(), "videoFrame");
  // Two dropped frames plus three sent ones: each delivered frame completes, whichever way it
  // went.
  EXPECT_EQ(completions_, 5);

  stop(device, CompanionRequestID::random());
  deliver(encodedFrame(6, true, 2));
  // Frames that arrive after the stop must still complete, or the encoder would be left waiting
  // for them.
  EXPECT_EQ(completions_, 6);
  EXPECT_TRUE(harness_.newSecure(device).empty()) << "a stopped stream is detached";
}

TEST_F(StreamControlTest, BinaryVideoFramesWhenTheDeviceAsksForThem) {
  auto device = session(keys_);
  auto request = ownSettings();
  request.prefersBinaryVideoFrames = true;
  start(device, request);
  deliver(encodedFrame(9, true, 2));
  // Reads the raw bodies, since the choice between JSON and binary framing shows in the header's
  // flags byte at index 3.
  const auto bodies = harness_.newBodies(device);
  ASSERT_EQ(bodies.size(), 2u);
  // Header: magic (2), version (1), flags (1).
  EXPECT_EQ(bodies[0][3], protocol::CompanionSecureFrameCodec::kJsonMessageFlags) << "the format stays JSON";
  EXPECT_EQ(bodies[1][3], protocol::CompanionSecureFrameCodec::kBinaryVideoFrameFlags);
}

TEST_F(StreamControlTest, CaptureFailureFailsTheOwnerOrIsLogged) {
  testing::CapturedCategoryLog log("secure-runtime");
  // No session owns the stream yet, so there is nobody to fail and the text can only be logged.
  harness_.capture->fail("no owner");
  auto device = session(keys_);
  start(device, ownSettings());
  harness_.capture->fail("display lost");
  harness_.run();
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_TRUE(lease().isIdle());
  // The second line shows how the text is built up: the session's prefix, then "Capture stopped:
  // ", then the capture's own text.
  EXPECT_EQ(log.lines(), (std::vector<testing::CapturedCategoryLog::Line>{
                             {base::LogLevel::error, "Capture failed without an owner: no owner"},
                             {base::LogLevel::error, "Secure connection failed: Capture stopped: display lost"}}));
}

TEST_F(StreamControlTest, TheRuntimesStopReturnsTheStreamToRest) {
  auto device = session(keys_);
  start(device, ownSettings());
  deliver(encodedFrame(1, true, 2));
  // Reading the format and the frame here also empties the queue, so the check at the end sees
  // only what came after the stop.
  EXPECT_EQ(harness_.newSecure(device).size(), 2u);
  harness_.runtime->stop();
  harness_.run();
  EXPECT_TRUE(lease().isIdle());
  EXPECT_EQ(harness_.capture->stopCount(), 1);
  deliver(encodedFrame(2, true, 2));
  // The frame delivered after the stop is completed as well, although nothing is sent for it.
  EXPECT_EQ(completions_, 2);
  EXPECT_TRUE(harness_.newSecure(device).empty()) << "the route is detached";
}

TEST_F(StreamControlTest, ReceiptsFeedTheFlightWindowOfTheRoutedOwner) {
  auto device = session(keys_);
  auto request = ownSettings();
  request.framesPerSecond = 4;  // a window of 3 frames
  start(device, request);
  deliver(encodedFrame(1, true, 2));
  // Throttling begins with the first receipt; until then the device has not shown that it
  // acknowledges frames.
  send(device, CompanionSecureMessage::make<Kind::videoFrameReceipt>({1}));  // throttling on
  // With a window of 3, frames 2, 3 and 4 go out and complete, and frame 5 must wait: 1 + 3 = 4
  // completions.
  for (std::int64_t pts = 2; pts <= 5; ++pts) deliver(encodedFrame(pts, false));
  EXPECT_EQ(completions_, 4) << "the fourth unacknowledged frame is held";
  // The receipt for frame 3 makes room in the window, so the held frame 5 goes out and its
  // completion brings the count to 5.
  send(device, CompanionSecureMessage::make<Kind::videoFrameReceipt>({3}));
  EXPECT_EQ(completions_, 5);
}

TEST_F(StreamControlTest, CongestionStepsTheAdaptiveStreamDownInPlace) {
  // The result is an optional failure, so nullopt lets the reconfiguration succeed.
  harness_.capture->setReconfigureResult(std::nullopt);
  auto device = session(keys_);
  start(device, serverDefaults());
  ASSERT_EQ(harness_.capture->starts().back().framesPerSecond, 60);
  deliver(encodedFrame(1, true, 2));
  // The replaced-frame count is the sign of congestion. At 1 the stream keeps its settings; when
  // the next frame finds it at 2, the stream steps down from 60 to 30 frames per second.
  harness_.capture->setReplacedPendingFrameCount(1);
  deliver(encodedFrame(2, false));
  EXPECT_TRUE(harness_.capture->reconfigurations().empty());
  harness_.capture->setReplacedPendingFrameCount(2);
  deliver(encodedFrame(3, false));
  ASSERT_EQ(harness_.capture->reconfigurations().size(), 1u);
  const auto& reconfigured = harness_.capture->reconfigurations()[0];
  EXPECT_EQ(reconfigured.framesPerSecond, 30);
  EXPECT_EQ(reconfigured.bitrate, 8'000'000);
  EXPECT_EQ(reconfigured.maximumWidth, 1920);
  EXPECT_EQ(reconfigured.maximumHeight, 1200);
  // One request came from the start and one from the reconfiguration. Without the second, the
  // device would wait for a key frame that nobody had asked for.
  EXPECT_EQ(harness_.capture->keyFrameRequests(), 2) << "the new format comes with a key frame";

  // Discards what was sent before the step down, so the next check sees only frame 4's effect.
  harness_.newSecure(device);
  deliver(encodedFrame(4, false));
  EXPECT_TRUE(harness_.newSecure(device).empty()) << "re-attached: waits for the key frame";
  deliver(encodedFrame(5, true, 2));
  // The key frame ends the wait and brings two messages, the new format and the frame.
  EXPECT_EQ(harness_.newSecure(device).size(), 2u);
}

TEST_F(StreamControlTest, TheTierCapReconfiguresAtOnce) {
  auto device = session(keys_);
  start(device, serverDefaults());
  const auto id = CompanionRequestID::random();
  protocol::CompanionVideoTierCapCommand command{id, protocol::CompanionVideoTierCap::constrained, std::nullopt};
  // The cap needs no frame or congestion to act: the capture has already been reconfigured by the
  // time the exchange returns.
  EXPECT_EQ(send(device, CompanionSecureMessage::make<Kind::setVideoTierCap>(command)), std::vector{ack(id)});
  ASSERT_EQ(harness_.capture->reconfigurations().size(), 1u);
  const auto& reconfigured = harness_.capture->reconfigurations()[0];
  // These are the limits of the constrained tier, applied straight from 60 frames per second
  // without stopping at the tier in between.
  EXPECT_EQ(reconfigured.framesPerSecond, 15);
  EXPECT_EQ(reconfigured.bitrate, 3'000'000);
  EXPECT_EQ(reconfigured.maximumWidth, 1280);
  EXPECT_EQ(reconfigured.maximumHeight, 800);

  // A higher cap only permits better tiers. The request is acknowledged, but the stream stays at
  // 15 frames per second for now.
  command.maximumTier = protocol::CompanionVideoTierCap::high;
  EXPECT_EQ(send(device, CompanionSecureMessage::make<Kind::setVideoTierCap>(command)), std::vector{ack(id)});
  EXPECT_EQ(harness_.capture->reconfigurations().size(), 1u) << "raising the cap waits for the stepping rules";

  auto plain = session(otherKeys_);
  // The adaptive owner has to leave first; otherwise the plain session's start would be refused as
  // busy.
  harness_.runtime->connectionDidClose(device.id);
  harness_.run();
  start(plain, ownSettings());
  // Even the owner of the stream is refused here, because a stream started with the device's own
  // settings has no tiers to cap.
  EXPECT_EQ(send(plain, CompanionSecureMessage::make<Kind::setVideoTierCap>(command)),
            std::vector{ack(id, kNotAdaptive)});
}

TEST_F(StreamControlTest, AFailedAdaptationReleasesTheStreamAndFailsTheSession) {
  testing::CapturedCategoryLog log("secure-runtime");
  harness_.capture->setReconfigureResult(Failure{"encoder refused"});
  auto device = session(keys_);
  start(device, serverDefaults());
  // The returned replies are ignored; the test is about what the failed reconfiguration does to
  // the connection, the lease and the log.
  send(device, CompanionSecureMessage::make<Kind::setVideoTierCap>(
                   {CompanionRequestID::random(), protocol::CompanionVideoTierCap::balanced, std::nullopt}));
  // A failed adaptation ends the whole session and not just the request, and the lease must be
  // idle afterwards so that another start is possible.
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_TRUE(lease().isIdle());
  EXPECT_EQ(log.lines(), (std::vector<testing::CapturedCategoryLog::Line>{
                             {base::LogLevel::error, "Secure connection failed: Unable to adapt video: encoder refused"}}));
}

}  // namespace
}  // namespace tandrel::runtime
