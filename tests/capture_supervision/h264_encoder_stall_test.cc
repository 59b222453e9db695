/*
 * Checks how the H.264 encoder recovers when a session stops returning frames, using a fake
 * backend and a clock the test moves. A frame that stays out for 2 s makes the encoder retire its
 * session and create another; a seventh stall within 60 s stops video until a new capture stream
 * begins. A retired session that still holds its frame is watched for 4 s more, and video stops if
 * nothing shows progress by then. The tests read the outcome from session counts, log lines,
 * delivered frames and reported failures.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/h264_encoder.h"
#include "fakes/capture/encoder_harness.h"

namespace tandrel::capture {
namespace {

using namespace std::chrono_literals;
using testing::EncoderHarness;
using Creation = testing::FakeH264EncoderBackend::Creation;
using Encode = testing::FakeH264EncoderBackend::Encode;

// The logged text has to match in full. The count is the replacement's place within the 60 s
// window.
std::string replacementLine(int count) {
  return "Encoder returned no frame for 2 s; abandoning it, replacement " + std::to_string(count) +
         " of at most 6 within 60 s";
}

// Submits one frame that the session never returns, then lets 2 s pass.
void stallOnce(EncoderHarness& h, std::int64_t pts) {
  // The script must be set before the submit, as it decides what happens to that frame. Each call
  // moves the clock by 2 s, so six calls in a row put the replacements at 2, 4, 6, 8, 10 and 12 s.
  // A failed ASSERT here leaves only this helper, not the test.
  h.backend->scriptEncode(Encode::hang);
  ASSERT_TRUE(h.submit(pts));
  h.advance(2s);
}

TEST(H264EncoderStall, ReplacementEncodesTheWaitingFrameAsAKeyFrame) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  h.backend->scriptEncode(Encode::hang);
  ASSERT_TRUE(h.submit(1));
  ASSERT_TRUE(h.submit(2));  // waits behind the hung frame
  h.advance(1999ms);
  // One millisecond short of the limit the first session is still in use; the next step reaches 2
  // s exactly, and that is enough to replace it.
  EXPECT_EQ(h.backend->sessionCount(), 1);
  h.advance(1ms);
  EXPECT_EQ(h.backend->sessionCount(), 2);
  EXPECT_TRUE(h.log->contains(base::LogLevel::error, replacementLine(1)));
  EXPECT_TRUE(h.log->contains(base::LogLevel::notice,
                              "Encoder replaced after a stall; video resumes with a key frame"));
  auto encodes = h.backend->encodes();
  ASSERT_EQ(encodes.size(), 2u);
  // Entry 0 is frame 1, which hung in session 0. Frame 2 was waiting behind it and moves to
  // session 1, where it must be a key frame because a new session has no earlier picture to build
  // on.
  EXPECT_EQ(encodes[1].session, 1);
  EXPECT_EQ(encodes[1].presentationTimeValue, 2);
  EXPECT_TRUE(encodes[1].forceKeyFrame);
  ASSERT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.frames[0].presentationTime.value, 2);
  EXPECT_TRUE(h.failures.empty());

  // The stalled frame surfacing late changes nothing.
  EXPECT_TRUE(h.backend->emitHeldOutput());
  h.runUntilIdle();
  EXPECT_EQ(h.frames.size(), 1u);
  EXPECT_TRUE(h.submit(3));
  EXPECT_EQ(h.frames.size(), 2u);
}

TEST(H264EncoderStall, SixReplacementsThenTheSeventhStallStopsVideo) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    stallOnce(h, i);
    EXPECT_EQ(h.backend->sessionCount(), 1 + i);
    EXPECT_TRUE(h.log->contains(base::LogLevel::error, replacementLine(i)));
    EXPECT_TRUE(h.failures.empty());
  }
  // Six replacements are the most allowed, so this stall creates no session: the count stays at 7,
  // the first one plus six.
  stallOnce(h, 7);
  EXPECT_EQ(h.backend->sessionCount(), 7);
  EXPECT_TRUE(h.log->contains(base::LogLevel::error,
                              "Encoder stalled again after 6 replacements within 60 s; stopping video"));
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], H264EncoderError::encoderStalled());
  EXPECT_EQ(h.failures[0].errorDescription(), "x264 stopped returning frames.");

  // Stopped: frames vanish silently, configure refuses, key-frame requests do nothing.
  EXPECT_TRUE(h.submit(8));
  // Frame 8 was accepted with true but dropped, so only the seven stalled frames count as
  // submitted.
  EXPECT_EQ(h.statistics().submittedFrameCount, 7);
  h.encoder->requestKeyFrame();
  EXPECT_FALSE(h.keyFrameRequested());
  auto refused = h.configure();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), H264EncoderError::encoderStalled());
  // Waiting until the old stalls leave the 60 s window does not bring video back, and the failure
  // is not reported again.
  h.advance(60s);
  EXPECT_EQ(h.failures.size(), 1u);

  // A new capture stream brings video back with an empty history.
  h.encoder->beginCaptureStream();
  ASSERT_TRUE(h.configure()->hasValue());
  const std::size_t before = h.frames.size();
  EXPECT_TRUE(h.submit(9));
  EXPECT_EQ(h.frames.size(), before + 1);
  // With the old history this stall would be one too many and add a second failure. The count
  // stays at 1, so the new stream began with an empty one.
  stallOnce(h, 10);
  EXPECT_TRUE(h.failures.size() == 1u);
}

TEST(H264EncoderStall, HistoryWindowSlidesAfterSixtySeconds) {
  struct Case {
    const char* name;
    // Counted from the sixth replacement at 12 s. After 48 s the frame goes in at 60 s and stalls
    // at 62 s, when the first replacement, made at 2 s, is exactly 60 s old and still counts. One
    // nanosecond more drops it, leaving five and room for another.
    std::chrono::nanoseconds waitAfterSixth;
    bool replaced;
  } cases[] = {
      // The first replacement was at 2 s, the sixth at 12 s; the seventh stall
      // is declared 2 s after its frame is submitted.
      {"oldest exactly 60 s old still counts", 48s, false},
      {"oldest just over 60 s old is forgotten", 48s + 1ns, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderHarness h;
    ASSERT_TRUE(h.configure()->hasValue());
    for (int i = 1; i <= 6; ++i) stallOnce(h, i);
    h.advance(c.waitAfterSixth);
    stallOnce(h, 7);
    EXPECT_EQ(h.failures.empty(), c.replaced);
    EXPECT_EQ(h.backend->sessionCount(), c.replaced ? 8 : 7);
    if (c.replaced) {
      EXPECT_TRUE(h.log->contains(base::LogLevel::error, replacementLine(6)));
    }
  }
}

TEST(H264EncoderStall, SlowReplacementCountsAsTheNextStall) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  // Scripted after configure, so the hold meets the replacement's session and not the first one.
  h.backend->scriptCreation(Creation::hold());  // the replacement's session
  stallOnce(h, 1);
  EXPECT_EQ(h.backend->heldCreationCount(), 1u);
  h.advance(2s);
  EXPECT_TRUE(h.log->contains(base::LogLevel::error, replacementLine(2)));
  // The first session and the second replacement; the held creation is not among them.
  EXPECT_EQ(h.backend->sessionCount(), 2);
  // The slow one arrives after it was given up.
  ASSERT_TRUE(h.backend->completeHeldCreation());
  h.runUntilIdle();
  EXPECT_TRUE(h.log->contains(base::LogLevel::notice,
                              "Encoder session created too late; torn down unused"));
  EXPECT_TRUE(h.submit(2));
  EXPECT_EQ(h.frames.size(), 1u);
  EXPECT_TRUE(h.failures.empty());
}

TEST(H264EncoderStall, FailedReplacementStopsVideoWithTheCreationError) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  const H264EncoderError refused = H264EncoderError::sessionCreationFailed(-5);
  // Two refusals are queued, so a second attempt at creating the replacement would fail as well.
  h.backend->scriptCreation(Creation::fail(refused));
  h.backend->scriptCreation(Creation::fail(refused));
  stallOnce(h, 1);
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], refused);
  EXPECT_TRUE(h.log->contains(
      base::LogLevel::error,
      "Encoder replacement failed: x264 did not create the encoder (-5).; stopping video"));
  EXPECT_TRUE(h.submit(2));  // discarded silently
  // The failure report carried the creation error, but later configure calls answer with the
  // stalled error, as after too many stalls.
  EXPECT_EQ(h.configure()->error(), H264EncoderError::encoderStalled());
}

TEST(H264EncoderRetiredEngine, HeldFrameWithNothingFlowingStopsVideoAfterFourSeconds) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  // Keeps the retired session's teardown from finishing, so it goes on holding frame 1.
  h.backend->setHoldsInvalidation(true);
  stallOnce(h, 1);  // retired at 2 s, still holding frame 1
  EXPECT_EQ(h.backend->sessionCount(), 2);
  // The 4 s run from the retirement at 2 s, not from the submit, so video stops at 6 s on the
  // test's clock. No frame is sent meanwhile, since new output would count as progress.
  h.advance(3999ms);
  EXPECT_TRUE(h.failures.empty());
  h.advance(1ms);
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0], H264EncoderError::encoderStalled());
  EXPECT_TRUE(h.log->contains(
      base::LogLevel::error,
      "An encoder session retired 4 s ago still holds a frame inside x264, and no frame "
      "has come since: capture is out of surfaces; stopping video"));
  EXPECT_TRUE(h.submit(2));
  EXPECT_TRUE(h.frames.empty());
  h.advance(20s);
  EXPECT_EQ(h.failures.size(), 1u);
  // The call in the condition does the work: it finishes one held teardown at a time and returns
  // false when none is left.
  while (h.backend->finishHeldInvalidation()) {
  }
}

TEST(H264EncoderRetiredEngine, WatchEndsWithoutStoppingVideo) {
  struct Case {
    const char* name;
    // Each row uses just one of the three ways to end the watch, which shows that each is enough
    // by itself.
    bool teardownFinishes;  // the held invalidation returns within 4 s
    int framesFromNewEngine;
    bool outputArrives;  // the retired session returns its frame after all
  } cases[] = {
      {"teardown completes in time", true, 0, false},
      {"a newer engine delivers two frames", false, 2, false},
      {"the retired session returns its frame", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderHarness h;
    ASSERT_TRUE(h.configure()->hasValue());
    h.backend->setHoldsInvalidation(true);
    stallOnce(h, 1);
    if (c.teardownFinishes) {
      EXPECT_TRUE(h.backend->finishHeldInvalidation());
    }
    for (int i = 0; i < c.framesFromNewEngine; ++i) {
      ASSERT_TRUE(h.submit(10 + i));
    }
    if (c.outputArrives) {
      EXPECT_TRUE(h.backend->emitHeldOutput());
      h.runUntilIdle();
    }
    // Well past the 4 s limit, so a watch that was still running would have stopped video by now.
    h.advance(30s);
    EXPECT_TRUE(h.failures.empty());
    EXPECT_TRUE(h.submit(100));
    // The extra one is frame 100. A frame returned late by the retired session ends the watch but
    // is not delivered, so the third row still expects one frame in total.
    EXPECT_EQ(h.frames.size(), static_cast<std::size_t>(c.framesFromNewEngine) + 1);
    EXPECT_EQ(h.frames.back().presentationTime.value, 100);
    while (h.backend->finishHeldInvalidation()) {
    }
  }
}

TEST(H264EncoderRetiredEngine, NewCaptureStreamEndsTheWatch) {
  EncoderHarness h;
  ASSERT_TRUE(h.configure()->hasValue());
  h.backend->setHoldsInvalidation(true);
  stallOnce(h, 1);
  // Begun right after the retirement, before the 4 s are over. The old session still holds its
  // frame, but that must not stop the video of the new stream.
  h.encoder->beginCaptureStream();
  h.advance(30s);
  EXPECT_TRUE(h.failures.empty());
  while (h.backend->finishHeldInvalidation()) {
  }
}

}  // namespace
}  // namespace tandrel::capture
