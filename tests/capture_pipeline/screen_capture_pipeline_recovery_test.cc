/*
 * These tests break a running capture and watch what the pipeline does next. A lost monitor starts
 * a silent recovery that pauses, fetches the display list and restarts with a key frame; other
 * errors end the capture and are reported once. A stream is made to fail with reportStop,
 * runUntilIdle delivers that without moving time, and advance then plays out the pauses one by
 * one. Further tests cover changes to a running capture and the assertion that keeps the display
 * awake.
 */
#include <gtest/gtest.h>

#include "capture_pipeline/pipeline_fixture.h"

namespace tandrel::testing {
namespace {

using capture::CaptureSourceError;
using capture::ScreenCaptureError;

// This kind of error sets off a recovery, unlike the internal errors used further down, which fail
// the capture at once.
const CaptureSourceError kMonitorGone = CaptureSourceError::noCaptureSource("The captured monitor was removed.");

class PipelineRecoveryTest : public PipelineFixture {
 protected:
  // The numbers set the pace of the tests: five attempts, a pause of one second before each, and
  // at most three polls while the display sleeps.
  PipelineRecoveryTest() : PipelineFixture({.maximumAttempts = 5, .pause = std::chrono::seconds(1), .maximumSleepPolls = 3}) {}

  bool isPreparing() const { return std::holds_alternative<capture::ScreenCapturePipelinePreparing>(state()); }
  bool keyFrameRequested() {
    std::lock_guard guard(harness.encoder->lock());
    return harness.encoder->keyFrameRequestState().isPending;
  }
};

TEST_F(PipelineRecoveryTest, MonitorGoneResumesWithAKeyFrameAndTellsNoOne) {
  ASSERT_TRUE(start({22, 30, 2'000'000, 1000, std::nullopt}).value());
  auto first = source->lastStream();
  first->reportStop(kMonitorGone);
  runUntilIdle();
  // No virtual time has passed yet, so the recovery is still in its first pause and no attempt has
  // been made.
  EXPECT_TRUE(isPreparing());
  EXPECT_TRUE(first->stopped);
  EXPECT_EQ(power->held, 1);  // kept while recovering
  // The monitor is gone from the list now: the attempt falls back to the
  // first listed display.
  source->content.displays = {testDisplay(11, 1920, 1080, true)};
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(isCapturing());
  EXPECT_EQ(std::get<capture::ScreenCapturePipelineCapturing>(state()).display.id, 11u);
  // The limit of 1000 from the original request survives the recovery and is applied to the other
  // display, which is 1920 wide.
  EXPECT_EQ(source->lastStream()->configuration.width, 1000);
  EXPECT_TRUE(keyFrameRequested());
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(pipeline->isRecovering());
  // The assertion taken at the start was kept throughout and not dropped and made again.
  EXPECT_EQ(power->created, 1);
}

TEST_F(PipelineRecoveryTest, FiveFailedAttemptsReportTheFifthErrorOnce) {
  ASSERT_TRUE(start().value());
  // Only five fetches use up these errors, while the recovery makes thirty. The later ones see the
  // cleared display list, which is why the reported text is that of an empty list.
  for (int i = 1; i <= 5; ++i) {
    source->scriptedContent.push_back(
        base::unexpected(CaptureSourceError::noDisplayList("no monitors, try " + std::to_string(i))));
  }
  // Each attempt retries its fetch six times; keep the list empty throughout.
  source->content.displays.clear();
  source->lastStream()->reportStop(kMonitorGone);
  runUntilIdle();
  // Long enough for all pauses and retries to run out.
  advance(std::chrono::seconds(60));
  EXPECT_EQ(failures, std::vector<std::string>{"No capturable display is available."});
  EXPECT_EQ(failedText(), "No capturable display is available.");
  // One fetch for the first start, then five attempts of six fetches: 31 in all.
  EXPECT_EQ(source->fetchCount, 1 + 5 * 6);
  EXPECT_EQ(power->held, 0);
  EXPECT_FALSE(pipeline->captureConfiguration());
  EXPECT_FALSE(pipeline->isRecovering());
}

TEST_F(PipelineRecoveryTest, SleepingDisplayIsPolledWithoutAttemptsAndTheWaitIsBounded) {
  ASSERT_TRUE(start().value());
  power->asleep = true;
  source->lastStream()->reportStop(kMonitorGone);
  runUntilIdle();
  // Taken after the stop was handled, so any later fetch would mean that an attempt was spent on a
  // sleeping display.
  const int fetches = source->fetchCount;
  advance(std::chrono::seconds(3));
  EXPECT_TRUE(isPreparing());
  EXPECT_EQ(source->fetchCount, fetches);
  EXPECT_TRUE(failures.empty());
  // Past the bound the recovery gives up with the error that began it.
  advance(std::chrono::seconds(1));
  EXPECT_EQ(failures, std::vector<std::string>{kMonitorGone.description});
  EXPECT_EQ(power->held, 0);
}

TEST_F(PipelineRecoveryTest, WakingBeforeTheBoundResumes) {
  ASSERT_TRUE(start().value());
  power->asleep = true;
  source->lastStream()->reportStop(kMonitorGone);
  runUntilIdle();
  // Two of the three polls find the display asleep. It wakes before the next one, which then goes
  // on to resume the capture.
  advance(std::chrono::seconds(2));
  power->asleep = false;
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(isCapturing());
  EXPECT_TRUE(keyFrameRequested());
  EXPECT_TRUE(failures.empty());
}

TEST_F(PipelineRecoveryTest, StartDuringRecoveryCancelsItSilently) {
  ASSERT_TRUE(start().value());
  source->content.displays.clear();
  source->lastStream()->reportStop(kMonitorGone);
  runUntilIdle();
  EXPECT_TRUE(pipeline->isRecovering());
  source->content.displays = {testDisplay(11, 1920, 1080, true)};
  ASSERT_TRUE(start().value());
  EXPECT_FALSE(pipeline->isRecovering());
  // The new start's own fetch is already included, so any rise during the next 30 s would come
  // from a recovery loop that was not cancelled.
  const int fetches = source->fetchCount;
  advance(std::chrono::seconds(30));
  EXPECT_EQ(source->fetchCount, fetches);
  EXPECT_TRUE(isCapturing());
  EXPECT_TRUE(failures.empty());
}

TEST_F(PipelineRecoveryTest, LateOrDuplicateStopsStartNoSecondLoop) {
  ASSERT_TRUE(start().value());
  auto old = source->lastStream();
  ASSERT_TRUE(start().value());
  // The second start replaced this stream, so its stop no longer concerns the running capture.
  old->reportStop(kMonitorGone);  // an older stream stopping late
  runUntilIdle();
  EXPECT_TRUE(isCapturing());
  source->content.displays.clear();
  auto current = source->lastStream();
  current->reportStop(kMonitorGone);
  current->reportStop(kMonitorGone);
  runUntilIdle();
  EXPECT_TRUE(isPreparing());
  advance(std::chrono::seconds(1));
  // Each of the two starts fetched once and the recovery has fetched once. A second loop from the
  // duplicate stop would have brought the count to 4.
  EXPECT_EQ(source->fetchCount, 2 + 1);  // one loop, one attempt so far
}

TEST_F(PipelineRecoveryTest, FailureGateReportsOncePerStart) {
  ASSERT_TRUE(start().value());
  harness.backend->scriptEncode(FakeH264EncoderBackend::Encode::failInOutput);
  source->lastStream()->emitFrame(1'000'000);
  // Both failures are queued before anything runs, so one start has two reasons to fail and only
  // the first to arrive may be reported.
  source->lastStream()->reportStop(CaptureSourceError::internalError("the stream broke"));
  runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  // The state must carry the same text that the handler received, whichever failure came first.
  EXPECT_EQ(failedText(), failures[0]);
  EXPECT_EQ(power->held, 0);
  // A new start opens the gate again.
  ASSERT_TRUE(start().value());
  source->lastStream()->reportStop(CaptureSourceError::internalError("the stream broke"));
  runUntilIdle();
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1], "the stream broke");
}

TEST_F(PipelineRecoveryTest, EncoderFailureAfterStopIsIgnored) {
  ASSERT_TRUE(start().value());
  harness.backend->setHoldsInvalidation(false);
  // The encode is left hanging, so a frame is still in the encoder when the capture stops, and its
  // output can be released afterwards.
  harness.backend->scriptEncode(FakeH264EncoderBackend::Encode::hang);
  source->lastStream()->emitFrame(1'000'000);
  runUntilIdle();
  stop();
  harness.backend->emitHeldOutput();
  runUntilIdle();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(state(), capture::ScreenCapturePipelineState{capture::ScreenCapturePipelineIdle{}});
}

class PipelineReconfigureTest : public PipelineFixture {};

TEST_F(PipelineReconfigureTest, WithoutARunningCaptureIsSuperseded) {
  auto idle = reconfigure(30);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->error().errorDescription(), "The capture operation was replaced.");
  // Holding the fetch keeps the start unfinished, which is the second way to have no running
  // capture: not idle, but not capturing yet.
  source->holdFetches = true;
  pipeline->start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt}, nullptr);
  runUntilIdle();
  EXPECT_EQ(reconfigure(30)->error(), ScreenCaptureError::operationSuperseded());
  EXPECT_TRUE(failures.empty());
}

TEST_F(PipelineReconfigureTest, InvalidRateFailsBeforeAnythingChanges) {
  ASSERT_TRUE(start().value());
  // The rate is checked before the stream or the encoder is touched, so the stream sees no update
  // and the old settings stay in force.
  auto result = reconfigure(61);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), ScreenCaptureError::fromEncoder(capture::H264EncoderError::invalidFrameRate()));
  EXPECT_EQ(source->lastStream()->updates, 0);
  source->lastStream()->emitFrame(1'000'000);
  runUntilIdle();
  EXPECT_EQ(frames.size(), 1u);  // frames keep flowing at the old settings
  EXPECT_TRUE(isCapturing());
}

TEST_F(PipelineReconfigureTest, AppliesSizeAndRateInPlace) {
  ASSERT_TRUE(start().value());
  const auto descriptor = std::get<capture::ScreenCapturePipelineCapturing>(state()).display;
  auto stream = source->lastStream();
  auto result = reconfigure(15, 1280, 720);
  ASSERT_TRUE(result && *result);
  // Still the one stream from the start: it was updated and not replaced.
  EXPECT_EQ(source->streams.size(), 1u);
  EXPECT_EQ(stream->configuration.width, 1280);
  EXPECT_EQ(stream->configuration.height, 720);
  EXPECT_EQ(stream->configuration.framesPerSecond, 15);
  EXPECT_EQ(state(), capture::ScreenCapturePipelineState{capture::ScreenCapturePipelineCapturing{descriptor}});
  EXPECT_EQ(pipeline->captureConfiguration()->framesPerSecond, 15);
  EXPECT_EQ(pipeline->captureConfiguration()->maximumWidth, 1280);
  // Frames of the old size are dropped; the new size passes.
  stream->configuration.width = 1920;
  stream->configuration.height = 1080;
  stream->emitFrame(1'000'000);
  stream->configuration.width = 1280;
  stream->configuration.height = 720;
  stream->emitFrame(2'000'000);
  runUntilIdle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 1280);
}

TEST_F(PipelineReconfigureTest, FailedUpdateTearsDownAndTellsBoth) {
  ASSERT_TRUE(start().value());
  // The scripted refusal makes the stream update fail midway. The caller gets the error as its
  // result and the failure handler gets the same text, because the running capture is lost as
  // well.
  source->updateResults.push_back(base::unexpected(CaptureSourceError::internalError("update refused")));
  auto result = reconfigure(30, 640, 360);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().errorDescription(), "update refused");
  EXPECT_EQ(failures, std::vector<std::string>{"update refused"});
  EXPECT_EQ(failedText(), "update refused");
}

TEST_F(PipelineReconfigureTest, SupersededByAStopPublishesNothing) {
  ASSERT_TRUE(start().value());
  std::optional<Result> result;
  source->holdStops = false;
  pipeline->reconfigureInPlace(30, 2'000'000, 640, 360, [&](Result r) { result = r; });
  // The stop is issued before any queue has run, so it overtakes the reconfigure. The caller still
  // gets an answer, but no failure is published and the state ends as idle.
  pipeline->stop(nullptr);
  runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), ScreenCaptureError::operationSuperseded());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(state(), capture::ScreenCapturePipelineState{capture::ScreenCapturePipelineIdle{}});
}

TEST(ScreenCaptureDisplaySleepAssertion, HoldsOneAssertionUntilReleased) {
  // Both counters live outside the inner block because the holder's destructor still calls the
  // release function.
  int created = 0;
  int released = 0;
  {
    capture::ScreenCaptureDisplaySleepAssertion holder([&] { return std::optional<std::uint32_t>(++created); },
                                                       [&](std::uint32_t) { ++released; });
    // Releasing with nothing held does nothing. The two acquires that follow share one assertion,
    // so a single release is due at the end.
    holder.release();
    EXPECT_EQ(released, 0);
    EXPECT_TRUE(holder.acquire());
    EXPECT_TRUE(holder.acquire());
    EXPECT_EQ(created, 1);
  }
  EXPECT_EQ(released, 1);  // released when the holder goes
}

}  // namespace
}  // namespace tandrel::testing
