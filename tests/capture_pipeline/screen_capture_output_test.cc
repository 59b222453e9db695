/*
 * These tests follow a captured sample from the fake stream to the encoder and on to the frame
 * handler, and check what is dropped, counted, labelled or reported on the way. Two helpers of
 * that path are also tested alone, each on a clock the test controls: the tracker that links a
 * frame to the newest input applied before it, and the accumulator that gathers statistics and
 * publishes them in batches.
 */
#include <gtest/gtest.h>

#include "capture_pipeline/pipeline_fixture.h"

namespace tandrel::testing {
namespace {

using capture::CaptureSample;
using capture::MediaTime;
using protocol::CompanionRequestID;

MediaTime seconds(std::int64_t value) { return MediaTime::fromNanoseconds(std::chrono::seconds(value)); }

class ScreenCaptureOutputTest : public PipelineFixture {
 protected:
  // By default this makes a sample that deserves encoding: complete, valid and of the main
  // display's size. Tests then spoil one property at a time.
  CaptureSample sample(int width = 1920, int height = 1080) {
    CaptureSample made;
    made.frameStatus = capture::kCaptureFrameStatusComplete;
    made.image = capture::PixelBuffer::allocate(capture::PixelFormat::nv12, width, height);
    made.presentationTime = MediaTime::fromNanoseconds(std::chrono::milliseconds(++tick_));
    made.duration = MediaTime::fromNanoseconds(std::chrono::milliseconds(33));
    return made;
  }
  // Counts samples made; each is stamped one millisecond after the last, so presentation times
  // never repeat or go back.
  int tick_ = 0;
};

TEST_F(ScreenCaptureOutputTest, DropsSamplesNotWorthEncoding) {
  ASSERT_TRUE(start().value());
  auto stream = source->lastStream();
  struct Case {
    const char* name;
    std::function<void(CaptureSample&)> change;
    bool keyFramePending;
    bool encoded;
  };
  // A missing status counts as complete. An idle sample is normally dropped because nothing
  // changed on screen, but it is encoded when a key frame is pending, since a still screen might
  // not send another picture soon.
  const Case cases[] = {
      {"complete", [](CaptureSample&) {}, false, true},
      {"no status", [](CaptureSample& s) { s.frameStatus.reset(); }, false, true},
      {"idle", [](CaptureSample& s) { s.frameStatus = capture::kCaptureFrameStatusIdle; }, false, false},
      {"idle with a key frame wanted", [](CaptureSample& s) { s.frameStatus = capture::kCaptureFrameStatusIdle; },
       true, true},
      {"status only", [](CaptureSample& s) { s.image.reset(); }, false, false},
      {"invalid", [](CaptureSample& s) { s.isValid = false; }, false, false},
      {"wrong size",
       [](CaptureSample& s) { s.image = capture::PixelBuffer::allocate(capture::PixelFormat::nv12, 640, 360); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyFramePending) harness.encoder->requestKeyFrame();
    // All cases share one stream and one running total, so each is judged by the difference it
    // makes.
    const std::int64_t before = submittedFrames();
    CaptureSample next = sample();
    c.change(next);
    stream->emit(std::move(next));
    runUntilIdle();
    EXPECT_EQ(submittedFrames() - before, c.encoded ? 1 : 0);
  }
  // Dropping a sample is ordinary work and must not look like a failure.
  EXPECT_TRUE(failures.empty());
}

TEST_F(ScreenCaptureOutputTest, SuspendedOutputPassesNothingAndReportsNothing) {
  ASSERT_TRUE(start().value());
  auto stream = source->lastStream();
  stop();
  // The test still holds the stream, so it can deliver a sample after the stop, as a source with
  // one in flight would.
  stream->emit(sample());
  runUntilIdle();
  EXPECT_EQ(submittedFrames(), 0);
  EXPECT_TRUE(failures.empty());
}

TEST_F(ScreenCaptureOutputTest, FramesNameTheInputAppliedBeforeThem) {
  ASSERT_TRUE(start().value());
  const auto first = CompanionRequestID::random();
  advance(std::chrono::seconds(2));
  pipeline->recordAppliedInput(first, harness.scheduler.now());
  auto stream = source->lastStream();
  CaptureSample after = sample();
  // The frame carries exactly the time of the input, which shows that an equal time counts as
  // applied before the frame.
  after.presentationTime = MediaTime::fromNanoseconds(harness.scheduler.now());
  stream->emit(std::move(after));
  runUntilIdle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].appliedInputRequestID, first);
}

TEST(CompanionAppliedInputFrameTracker, NewestRecordNotAfterTheFrameWins) {
  MediaTime now = seconds(10);
  // The tracker reads the variable by reference, so assigning to it moves the clock: a is recorded
  // at 10 s, b at 12 s.
  capture::CompanionAppliedInputFrameTracker tracker([&] { return now; });
  const auto a = CompanionRequestID::random();
  const auto b = CompanionRequestID::random();
  tracker.recordAppliedInput(a);
  now = seconds(12);
  tracker.recordAppliedInput(b);
  // Lookups and record run with the tracker's lock held by the caller, while the
  // recordAppliedInput calls are made before it is taken.
  std::lock_guard guard(tracker.lock());
  struct Case {
    const char* name;
    MediaTime at;
    std::optional<CompanionRequestID> expected;
  };
  // Times are compared by value and not by tick count: 11000 ticks of 1/1000 s are 11 s, which
  // lies between the records and gives a.
  const Case cases[] = {
      {"between", seconds(11), a},        {"at the second", seconds(12), b}, {"later", seconds(99), b},
      {"before both", seconds(9), std::nullopt}, {"invalid time", MediaTime{}, std::nullopt},
      {"other timescale", MediaTime{11000, 1000, MediaTime::kValid, 0}, a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tracker.requestID(c.at), c.expected);
  }
  // A record with an invalid time is skipped, not matched.
  tracker.record({CompanionRequestID::random(), MediaTime{}});
  EXPECT_EQ(tracker.requestID(seconds(99)), b);
}

TEST(CompanionAppliedInputFrameTracker, KeepsTheNewest256) {
  std::int64_t clock = 0;
  // Each reading advances the clock by a second, so record i, counted from 0, gets the time i + 1
  // s and the 257th gets 257 s.
  capture::CompanionAppliedInputFrameTracker tracker([&] { return seconds(++clock); });
  std::vector<CompanionRequestID> ids;
  // One record more than the tracker holds, just enough to push out the oldest.
  for (int i = 0; i < 257; ++i) {
    ids.push_back(CompanionRequestID::random());
    tracker.recordAppliedInput(ids.back());
  }
  std::lock_guard guard(tracker.lock());
  EXPECT_EQ(tracker.recordCount(), 256u);
  // The first record (at 1 s) is gone: a frame at 1 s finds nothing; the
  // second (2 s) is the oldest left.
  EXPECT_EQ(tracker.requestID(seconds(1)), std::nullopt);
  EXPECT_EQ(tracker.requestID(seconds(2)), ids[1]);
  EXPECT_EQ(tracker.requestID(seconds(257)), ids[256]);
}

TEST(ScreenCaptureStatisticsAccumulator, PublishesABurstOnceAfter250Milliseconds) {
  base::ManualExecutor utility;
  auto accumulator = capture::ScreenCaptureStatisticsAccumulator::create(utility);
  std::vector<std::pair<std::int64_t, std::int64_t>> published;
  auto deliver = [&](std::int64_t frames, std::int64_t bytes) { published.emplace_back(frames, bytes); };
  // The first record starts the 250 ms wait and later ones only join it. The records fall at 0,
  // 100 and 249 ms, nothing is out by then, and the last millisecond publishes 3 frames and 100 +
  // 50 + 25 = 175 bytes.
  accumulator->record(100, deliver);
  utility.advance(std::chrono::milliseconds(100));
  accumulator->record(50, deliver);
  utility.advance(std::chrono::milliseconds(149));
  EXPECT_TRUE(published.empty());
  accumulator->record(25, deliver);
  utility.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], std::make_pair(std::int64_t{3}, std::int64_t{175}));
  // With nothing new recorded, no empty publication follows.
  utility.advance(std::chrono::seconds(1));
  EXPECT_EQ(published.size(), 1u);

  // A reset discards the publication already scheduled.
  accumulator->record(10, deliver);
  accumulator->reset();
  utility.advance(std::chrono::seconds(1));
  EXPECT_EQ(published.size(), 1u);
  // The totals were cleared too: the next batch reports 1 frame and 10 bytes, not 2 and 20.
  accumulator->record(10, deliver);
  utility.advance(std::chrono::milliseconds(250));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1], std::make_pair(std::int64_t{1}, std::int64_t{10}));
}

TEST_F(ScreenCaptureOutputTest, FramesWithoutAHandlerAreCountedAndReleased) {
  // The fixture's handler is removed, so the pipeline itself has to finish each frame. If it did
  // not, the encoder would wait for an acknowledgement that never comes.
  pipeline->setEncodedFrameHandler(nullptr);
  ASSERT_TRUE(start().value());
  auto stream = source->lastStream();
  for (int i = 0; i < 3; ++i) {
    stream->emit(sample());
    runUntilIdle();
  }
  // The published count lags behind by the accumulator's delay, so the clock must move before it
  // is read.
  advance(std::chrono::milliseconds(250));
  EXPECT_EQ(pipeline->encodedFrameCount().value(), 3);  // each done ran, so the next frame came
}

TEST_F(ScreenCaptureOutputTest, SubmissionErrorReachesTheFailureHandler) {
  ASSERT_TRUE(start().value());
  harness.encoder->invalidate();  // the encoder refuses submissions now
  // The capture itself is still running, so this failure can only come from handing the sample to
  // the encoder.
  source->lastStream()->emit(sample());
  runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], capture::H264EncoderError::sessionCreationFailed(capture::kH264StatusNoSession).errorDescription());
}

}  // namespace
}  // namespace tandrel::testing
