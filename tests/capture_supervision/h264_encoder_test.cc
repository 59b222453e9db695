/*
 * Puts an H.264 encoder through its whole life against a fake backend and virtual time, so each
 * test decides when a session appears, a frame comes out or a teardown ends. Most tests configure,
 * submit numbered frames and compare what the backend was asked to encode with the frames,
 * failures and statistics the harness collected. Outcomes for creation and encoding are scripted
 * before the call they are meant for. Where a test releases something by hand, such as a held
 * creation or a kept done callback, it then runs the queues so that the follow-up work happens
 * before the checks.
 */
#include "capture/h264_encoder.h"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/capture/encoder_harness.h"

namespace tandrel::capture {
namespace {

using namespace std::chrono_literals;
using testing::EncoderHarness;
using testing::FakeH264EncoderBackend;
using Creation = FakeH264EncoderBackend::Creation;
using Encode = FakeH264EncoderBackend::Encode;

// What submit answers when no configuration is in place: before configure, after invalidate, and
// after a creation that failed or was abandoned. The number is part of the error's text, which the
// submit test compares.
const H264EncoderError kNoSession = H264EncoderError::sessionCreationFailed(-12903);

// A single creation attempt together with the low-latency flag shows that this mode is asked for
// first and not reached by a retry.
TEST(H264EncoderConfigure, CreatesLowLatencySessionFirst) {
  EncoderHarness h;
  auto result = h.configure();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->hasValue());
  EXPECT_EQ(h.backend->creationAttempts(), 1);
  std::lock_guard guard(h.encoder->lock());
  EXPECT_TRUE(h.encoder->isUsingLowLatencyRateControl());
}

// A refusal costs one more attempt but is no error for the caller: configure still succeeds, and
// only the flag tells that the session is a plain one. The submitted frame shows that this session
// really encodes.
TEST(H264EncoderConfigure, FallsBackToPlainSessionWhenLowLatencyRefused) {
  EncoderHarness h;
  h.backend->setRefusesLowLatency(true);
  auto result = h.configure();
  ASSERT_TRUE(result && result->hasValue());
  EXPECT_EQ(h.backend->creationAttempts(), 2);
  {
    // The inner scope gives the lock back before the harness submits a frame.
    std::lock_guard guard(h.encoder->lock());
    EXPECT_FALSE(h.encoder->isUsingLowLatencyRateControl());
  }
  EXPECT_TRUE(h.submit(1));
  EXPECT_EQ(h.frames.size(), 1u);
}

// The two scripted errors differ so that the result tells which attempt it came from: the
// low-latency try fails with -1, the plain one with -12900, and the caller sees -12900.
TEST(H264EncoderConfigure, BothAttemptsFailingThrowsTheSecondError) {
  EncoderHarness h;
  h.backend->scriptCreation(Creation::fail(H264EncoderError::sessionCreationFailed(-1)));
  h.backend->scriptCreation(Creation::fail(H264EncoderError::propertyConfigurationFailed(-12900)));
  auto result = h.configure();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->hasValue());
  EXPECT_EQ(result->error(), H264EncoderError::propertyConfigurationFailed(-12900));
  // The configuration is gone with the failed engine.
  EXPECT_EQ(h.submit(1).error(), kNoSession);
}

// Frame 2 is accepted between two refusals, so the answer follows the current state: configure
// opens the encoder and invalidate closes it again.
TEST(H264EncoderSubmit, UnconfiguredOrInvalidatedEncoderRefusesFrames) {
  EncoderHarness h;
  EXPECT_EQ(h.submit(1).error(), kNoSession);
  ASSERT_TRUE(h.configure()->hasValue());
  EXPECT_TRUE(h.submit(2));
  h.encoder->invalidate();
  EXPECT_EQ(h.submit(3).error(), kNoSession);
  EXPECT_EQ(kNoSession.errorDescription(), "x264 did not create the encoder (-12903).");
}

// A request made with no configuration is dropped, not saved for later. Otherwise frame 1 would
// reach the backend with forceKeyFrame set. The second half checks the same after invalidate.
TEST(H264EncoderKeyFrames, RequestWithoutConfigurationLeavesNothingBehind) {
  EncoderHarness h;
  h.encoder->requestKeyFrame();
  EXPECT_FALSE(h.keyFrameRequested());
  ASSERT_TRUE(h.configure()->hasValue());
  ASSERT_TRUE(h.submit(1));
  ASSERT_EQ(h.backend->encodes().size(), 1u);
  EXPECT_FALSE(h.backend->encodes()[0].forceKeyFrame);

  h.encoder->invalidate();
  h.encoder->requestKeyFrame();
  EXPECT_FALSE(h.keyFrameRequested());
}

// One request forces one frame. It arrives between frames 1 and 2, so only frame 2 is forced and
// frame 3 goes back to normal.
TEST(H264EncoderKeyFrames, RequestForcesTheNextFrame) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  ASSERT_TRUE(h.submit(1));
  h.encoder->requestKeyFrame();
  EXPECT_TRUE(h.keyFrameRequested());
  ASSERT_TRUE(h.submit(2));
  ASSERT_TRUE(h.submit(3));
  auto encodes = h.backend->encodes();
  ASSERT_EQ(encodes.size(), 3u);
  EXPECT_FALSE(encodes[0].forceKeyFrame);
  EXPECT_TRUE(encodes[1].forceKeyFrame);
  EXPECT_FALSE(encodes[2].forceKeyFrame);
  EXPECT_TRUE(h.frames[1].isKeyFrame);
  // The parameter sets travel with the key frame, two of them here, while the ordinary frame after
  // it carries none. A receiver can therefore start decoding at a key frame.
  EXPECT_EQ(h.frames[1].parameterSets.size(), 2u);
  EXPECT_TRUE(h.frames[2].parameterSets.empty());
}

// A forced frame that gets lost must not take the request with it, or whoever asked would wait for
// a key frame that never comes. The three cases lose the frame at different points of its way
// through the backend.
TEST(H264EncoderKeyFrames, DroppedForcedFrameForcesTheNextOne) {
  struct Case {
    const char* name;
    Encode drop;
  } cases[] = {{"dropped in the call", Encode::dropInCall},
               {"dropped in the output", Encode::dropInOutput},
               {"sample not ready", Encode::notReady}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderHarness h;
    ASSERT_TRUE(h.configure()->hasValue());
    h.encoder->requestKeyFrame();
    // The script covers one encode: frame 1 is dropped, frame 2 finds nothing scripted and is
    // delivered.
    h.backend->scriptEncode(c.drop);
    ASSERT_TRUE(h.submit(1));
    EXPECT_TRUE(h.frames.empty());
    EXPECT_TRUE(h.keyFrameRequested());
    // A drop ends the encode like a delivery does. If the encoder stayed busy here, frame 2 would
    // wait instead of being encoded.
    EXPECT_FALSE(h.statistics().isBusy);
    ASSERT_TRUE(h.submit(2));
    auto encodes = h.backend->encodes();
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_TRUE(encodes[1].forceKeyFrame);
    EXPECT_EQ(h.frames.size(), 1u);
    EXPECT_TRUE(h.failures.empty());
  }
}

// The size comes from configure, while the time value 42 and the request ID come from submit. All
// of them have to reach the frame handler unchanged.
TEST(H264EncoderDelivery, FrameCarriesSampleAndRequestID) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure(640, 360)->hasValue());
  const auto request = protocol::CompanionRequestID::random();
  ASSERT_TRUE(h.submit(42, request));
  ASSERT_EQ(h.frames.size(), 1u);
  const H264EncodedFrame& frame = h.frames[0];
  EXPECT_EQ(frame.presentationTime.value, 42);
  EXPECT_EQ(frame.presentationTime.timescale, 30);
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 360);
  EXPECT_TRUE(frame.isKeyFrame);
  // Each NAL unit in the sample is preceded by its length in four bytes, which a reader needs to
  // know to split the sample.
  EXPECT_EQ(frame.nalUnitHeaderLength, 4);
  EXPECT_EQ(frame.appliedInputRequestID, request);
  EXPECT_EQ(h.statistics().completedDeliveryCount, 1);
}

// Until the receiver runs done, the encoder holds back further encodes and keeps just the newest
// frame. Frame 1 is out for delivery, frame 2 waits, frame 3 takes its place: 3 submitted, 1
// replaced, and never more than 1 waiting.
TEST(H264EncoderDelivery, WithheldDoneBlocksEncodingWithoutAStall) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  h.callsDone = false;
  ASSERT_TRUE(h.submit(1));
  ASSERT_TRUE(h.submit(2));
  ASSERT_TRUE(h.submit(3));
  H264EncoderStatistics stats = h.statistics();
  EXPECT_EQ(stats.submittedFrameCount, 3);
  EXPECT_EQ(stats.replacedPendingFrameCount, 1);
  EXPECT_EQ(stats.peakPendingFrameCount, 1);
  EXPECT_TRUE(stats.hasPendingFrame);
  EXPECT_TRUE(stats.isBusy);

  // Time spent waiting for the receiver does not count as an encoder stall, so even 30 s bring no
  // new session and no failure.
  h.advance(30s);
  EXPECT_EQ(h.backend->encodes().size(), 1u);
  EXPECT_EQ(h.backend->sessionCount(), 1);
  EXPECT_TRUE(h.failures.empty());

  ASSERT_EQ(h.heldDones.size(), 1u);
  // Switched back before the held callback runs, because that callback starts frame 3, whose own
  // done must then be called by the harness for the second delivery to complete.
  h.callsDone = true;
  h.heldDones[0]();
  h.heldDones[0]();  // a second call has no effect
  h.runUntilIdle();
  auto encodes = h.backend->encodes();
  ASSERT_EQ(encodes.size(), 2u);
  EXPECT_EQ(encodes[1].presentationTimeValue, 3);  // the newest frame, not the replaced one
  stats = h.statistics();
  // Frames 1 and 3 were delivered; frame 2 was replaced and never reached the backend.
  EXPECT_EQ(stats.completedDeliveryCount, 2);
  EXPECT_FALSE(stats.hasPendingFrame);
  EXPECT_FALSE(stats.isBusy);
}

// Letting go of the last copy of done counts as completing the delivery, so a receiver that loses
// the callback cannot block the encoder for good.
TEST(H264EncoderDelivery, DoneReleasedWithoutRunningCompletesOnce) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  h.callsDone = false;
  ASSERT_TRUE(h.submit(1));
  ASSERT_TRUE(h.submit(2));
  ASSERT_EQ(h.heldDones.size(), 1u);
  h.heldDones.clear();  // the last holder drops it unrun
  h.runUntilIdle();
  EXPECT_EQ(h.statistics().completedDeliveryCount, 1);
  EXPECT_EQ(h.backend->encodes().size(), 2u);
  // Frame 2 was encoded as soon as frame 1 completed, and its done is held as well. It is run
  // twice and then released, yet adds one completion: 1 before, 2 after.
  ASSERT_EQ(h.heldDones.size(), 1u);
  h.heldDones[0]();
  h.heldDones[0]();
  h.heldDones.clear();
  h.runUntilIdle();
  EXPECT_EQ(h.statistics().completedDeliveryCount, 2);
}

// Each frame is through before the next is submitted, so none ever waits and the replaced count
// stays 0 while the other two counts reach 50.
TEST(H264EncoderDelivery, EveryCompletionRunsExactlyOnceAcrossManyFrames) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(h.submit(i));
  }
  EXPECT_EQ(h.frames.size(), 50u);
  H264EncoderStatistics stats = h.statistics();
  EXPECT_EQ(stats.submittedFrameCount, 50);
  EXPECT_EQ(stats.completedDeliveryCount, 50);
  EXPECT_EQ(stats.replacedPendingFrameCount, 0);
}

// The failing frame is encoded after its own submit has already returned success, so the failure
// handler is the way its error gets out.
TEST(H264EncoderFailures, FrameFailureReachesTheFailureHandler) {
  struct Case {
    const char* name;
    Encode failure;
  } cases[] = {{"refused call", Encode::failInCall}, {"error output", Encode::failInOutput}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderHarness h;
    ASSERT_TRUE(h.configure()->hasValue());
    h.backend->scriptEncode(Encode::hang);
    ASSERT_TRUE(h.submit(1));
    ASSERT_TRUE(h.submit(2));  // waits behind the hung frame
    // Scripted only now that frame 1 has used up the hang, so the failure meets frame 2.
    h.backend->scriptEncode(c.failure);
    // Free the hung frame so the pending one is encoded and fails.
    h.backend->emitHeldOutput();
    h.runUntilIdle();
    ASSERT_EQ(h.failures.size(), 1u);
    EXPECT_EQ(h.failures[0], H264EncoderError::frameEncodingFailed(FakeH264EncoderBackend::kFailureStatus));
    EXPECT_EQ(h.failures[0].errorDescription(), "x264 did not encode the frame (-12911).");
    H264EncoderStatistics stats = h.statistics();
    // A failed frame must leave the encoder free, with nothing busy or waiting.
    EXPECT_FALSE(stats.isBusy);
    EXPECT_FALSE(stats.hasPendingFrame);
  }
}

// Zero is skipped when the counter overflows, so no frame ever carries it. Starting from the
// maximum minus 1, the three frames get the maximum, then 1, then 2.
TEST(H264EncoderTokens, WrapToOneNeverZero) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  h.encoder->setLastFrameTokenForTesting(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(h.submit(1));
  ASSERT_TRUE(h.submit(2));
  ASSERT_TRUE(h.submit(3));
  auto encodes = h.backend->encodes();
  ASSERT_EQ(encodes.size(), 3u);
  EXPECT_EQ(encodes[0].token, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(encodes[1].token, 1u);
  EXPECT_EQ(encodes[2].token, 2u);
  EXPECT_EQ(h.frames.size(), 3u);
}

// Two creations overlap here. The later configure wins: its session gets the frames, seen from the
// width of 1280, while the earlier caller is told it was superseded.
TEST(H264EncoderCreation, SecondConfigureSupersedesTheFirst) {
  EncoderHarness h;
  h.backend->scriptCreation(Creation::hold());
  std::optional<H264Encoder::ConfigureResult> first;
  // Returns without waiting for an answer. The backend holds this creation, so running the queues
  // leaves `first` empty.
  h.startConfigure(first);
  h.runUntilIdle();
  EXPECT_FALSE(first.has_value());
  auto second = h.configure(1280);
  ASSERT_TRUE(second && second->hasValue());
  // The first session arrives after all and is torn down unused.
  ASSERT_TRUE(h.backend->completeHeldCreation());
  h.runUntilIdle();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), H264EncoderError::superseded());
  // The one invalidation belongs to the late session. Without it, a session that nobody uses would
  // stay open.
  EXPECT_EQ(h.backend->invalidationCount(), 1);
  EXPECT_TRUE(h.submit(1));
  ASSERT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.frames[0].width, 1280);
}

// The limit is checked from both sides: at 4,999 ms there is no answer yet, at 5,000 ms the caller
// gets encoderStalled.
TEST(H264EncoderCreation, NoSessionWithinFiveSecondsIsAbandoned) {
  EncoderHarness h;
  h.backend->scriptCreation(Creation::hold());
  std::optional<H264Encoder::ConfigureResult> result;
  h.startConfigure(result);
  h.advance(4999ms);
  EXPECT_FALSE(result.has_value());
  h.advance(1ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(), H264EncoderError::encoderStalled());
  EXPECT_TRUE(h.log->contains(base::LogLevel::error,
                              "x264 did not create the encoder within 5 s; abandoning it"));
  EXPECT_EQ(h.submit(1).error(), kNoSession);

  // The backend may still deliver after the encoder has given up. That session has to be torn
  // down, not activated.
  ASSERT_TRUE(h.backend->completeHeldCreation());
  h.runUntilIdle();
  EXPECT_EQ(h.backend->invalidationCount(), 1);
  EXPECT_TRUE(h.log->contains(base::LogLevel::notice,
                              "Encoder session created too late; torn down unused"));
}

// A new session is held back while the one it replaces closes, but no longer than 1 s: after 999
// ms there is still one attempt, at 1,000 ms the second starts although the teardown has not
// ended.
TEST(H264EncoderCreation, NewSessionWaitsAtMostOneSecondForTheOldTeardown) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  // Set before the next configure, which retires the first session, so that this very teardown
  // hangs.
  h.backend->setHoldsInvalidation(true);
  std::optional<H264Encoder::ConfigureResult> result;
  h.startConfigure(result);
  h.runUntilIdle();
  EXPECT_EQ(h.backend->creationAttempts(), 1);
  h.advance(999ms);
  EXPECT_EQ(h.backend->creationAttempts(), 1);
  h.advance(1ms);
  EXPECT_EQ(h.backend->creationAttempts(), 2);
  ASSERT_TRUE(result && result->hasValue());

  // A teardown that finishes early lets the next creation start at once.
  std::optional<H264Encoder::ConfigureResult> third;
  // Two teardowns are now open. The third session waits for the one it replaces, so ending the
  // first session's leaves the count at 2, and ending the second's lets it start without any time
  // passing.
  h.startConfigure(third);
  h.runUntilIdle();
  EXPECT_EQ(h.backend->creationAttempts(), 2);
  EXPECT_TRUE(h.backend->finishHeldInvalidation());  // the first session's
  h.runUntilIdle();
  EXPECT_EQ(h.backend->creationAttempts(), 2);
  EXPECT_TRUE(h.backend->finishHeldInvalidation());  // the second session's
  h.runUntilIdle();
  EXPECT_EQ(h.backend->creationAttempts(), 3);
  ASSERT_TRUE(third && third->hasValue());
}

// While a session is being created, submit accepts a frame and keeps it instead of answering that
// there is none. Activation then has to pick it up, since no further submit comes to push it
// along.
TEST(H264EncoderCreation, FrameWaitingDuringCreationIsEncodedOnActivation) {
  EncoderHarness h;
  h.backend->scriptCreation(Creation::hold());
  std::optional<H264Encoder::ConfigureResult> result;
  h.startConfigure(result);
  h.runUntilIdle();
  ASSERT_TRUE(h.submit(7));
  EXPECT_TRUE(h.statistics().hasPendingFrame);
  ASSERT_TRUE(h.backend->completeHeldCreation());
  h.runUntilIdle();
  ASSERT_TRUE(result && result->hasValue());
  ASSERT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.frames[0].presentationTime.value, 7);
}

// The encoder goes away with one session already retired and another still being created. Both end
// up invalidated, and the open configure call still gets its answer, superseded, instead of none.
TEST(H264EncoderLifetime, DestroyingTheEncoderTearsDownItsSessions) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  h.backend->scriptCreation(Creation::hold());
  std::optional<H264Encoder::ConfigureResult> starting;
  h.startConfigure(starting);
  h.runUntilIdle();
  EXPECT_EQ(h.backend->invalidationCount(), 1);  // the first session, retired
  h.encoder.reset();
  h.runUntilIdle();
  // The starting engine's session comes late and finds no encoder.
  ASSERT_TRUE(h.backend->completeHeldCreation());
  h.runUntilIdle();
  ASSERT_TRUE(starting.has_value());
  EXPECT_EQ(starting->error(), H264EncoderError::superseded());
  EXPECT_EQ(h.backend->invalidationCount(), 2);
  // Well past the 5 s creation limit, to show that no leftover watch reports a failure after the
  // encoder is gone.
  h.advance(10s);
  EXPECT_TRUE(h.failures.empty());
}

// Releasing the encoder is enough to close an active session; no call to invalidate is needed.
TEST(H264EncoderLifetime, ActiveSessionEndsWithTheEncoder) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  ASSERT_TRUE(h.submit(1));
  h.encoder.reset();
  h.runUntilIdle();
  EXPECT_EQ(h.backend->invalidationCount(), 1);
}

}  // namespace
}  // namespace tandrel::capture
