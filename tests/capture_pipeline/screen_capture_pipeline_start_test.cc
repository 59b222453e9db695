/*
 * Drives a capture pipeline through start, stop and restart against a fake display source and a
 * fake power assertion, after first checking how the output size is computed. A start needs the
 * sleep assertion, a display listing, an encoder and a stream; the tests make these wait or fail,
 * then check the caller's result, the pipeline state and what was released. Where a test calls the
 * pipeline's own start, it must run the queue before looking at the outcome, and timed behaviour
 * shows only after advancing the clock.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "capture_pipeline/pipeline_fixture.h"

namespace tandrel::testing {
namespace {

using capture::ScreenCaptureError;
using capture::ScreenCaptureResumeConfiguration;

// The size rule as written, so expectations do not restate the code's
// integer shortcuts.
capture::ScreenCaptureVideoDimensions expectedSize(double dw, double dh, std::optional<double> mw,
                                                   std::optional<double> mh) {
  // The caps are clamped first, the width to 64..4096 and the height to 64..2304. A missing
  // maximum is replaced by the display's own side, so a 5120 wide display without one still gets a
  // cap of 4096.
  const double wc = std::min(4096.0, std::max(64.0, mw.value_or(dw)));
  const double hc = std::min(2304.0, std::max(64.0, mh.value_or(dh)));
  // One factor serves both sides to keep the picture's shape, and the 1.0 prevents enlarging. For
  // 3024x1964 under 1920x1080 the ratios are about 0.635 and 0.550, and the smaller wins. Both
  // display sides are divisors, so they must not be zero.
  const double scale = std::min(std::min(wc / dw, 1.0), hc / dh);
  // Halving, flooring and doubling makes a side even; the outer max then lifts it to 64. With the
  // factor 0.550 from above, 3024 gives about 1662.9 and becomes 1662. The lift works per side:
  // 1920x1080 scaled to 64x36 comes out as 64x64, which no longer has the display's shape.
  return {static_cast<std::int64_t>(std::max(64.0, 2 * std::floor(dw * scale * 0.5))),
          static_cast<std::int64_t>(std::max(64.0, 2 * std::floor(dh * scale * 0.5)))};
}

TEST(CaptureOutputSize, FollowsTheCapsFloorAndEvenRule) {
  struct Case {
    const char* name;
    std::int64_t dw, dh;
    std::optional<std::int64_t> mw, mh;
    std::int64_t width, height;
    bool scales;
  };
  const Case cases[] = {
      {"no maxima", 2560, 1440, {}, {}, 2560, 1440, false},
      {"720p cap", 2560, 1440, 1280, 720, 1280, 720, true},
      {"5K capped at 4096x2304", 5120, 2880, {}, {}, 4096, 2304, true},
      {"odd sides rounded down", 1365, 767, {}, {}, 1364, 766, true},
      {"tiny maxima floor at 64", 1920, 1080, 10, 10, 64, 64, true},
      {"maxima above the display", 1920, 1080, 3000, 3000, 1920, 1080, false},
      {"one scale for both sides", 3024, 1964, 1920, 1080, 1662, 1080, true},
      {"double rounding lands under the cap", 2030, 1142, {}, 720, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = capture::captureOutputSize(c.dw, c.dh, c.mw, c.mh);
    const auto formula = expectedSize(static_cast<double>(c.dw), static_cast<double>(c.dh),
                                      c.mw ? std::optional<double>(static_cast<double>(*c.mw)) : std::nullopt,
                                      c.mh ? std::optional<double>(static_cast<double>(*c.mh)) : std::nullopt);
    EXPECT_EQ(size, formula);
    // A zero width marks a row that is compared with the formula only and has no written size.
    if (c.width != 0) {
      EXPECT_EQ(size, (capture::ScreenCaptureVideoDimensions{c.width, c.height}));
    }
    // Scaling is expected as soon as the output differs from the display, even by one pixel:
    // 1365x767 becomes 1364x766 and must scale.
    EXPECT_EQ(capture::captureStreamConfiguration(size, 30, c.dw, c.dh).scalesToFit, c.scales);
  }
  // In doubles, 1142 * (720 / 1142) lands just under 720, so half of it floors to 359 and the
  // height is 718. Exact integer arithmetic would give 720 and break this expectation.
  EXPECT_EQ(capture::captureOutputSize(2030, 1142, std::nullopt, 720).height, 718);
}

class PipelineStartTest : public PipelineFixture {};

// Each later case starts while the previous capture is still running, so the loop covers restarts
// too. An id that is not listed, such as 99, is no error: it falls back to the first display, 11.
TEST_F(PipelineStartTest, CapturesTheRequestedDisplayOrTheFirstListed) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> requested;
    std::uint32_t captured;
  };
  const Case cases[] = {{"none requested", std::nullopt, 11}, {"listed", 22, 22}, {"no longer listed", 99, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = start({c.requested, 30, 2'000'000, std::nullopt, std::nullopt});
    // The outer optional tells whether the start answered at all, the inner value whether it
    // succeeded. The capturing state is asserted next because std::get throws on another
    // alternative.
    ASSERT_TRUE(result && *result);
    ASSERT_TRUE(isCapturing());
    EXPECT_EQ(std::get<capture::ScreenCapturePipelineCapturing>(state()).display.id, c.captured);
    EXPECT_EQ(source->lastStream()->filter.displayID, c.captured);
    ASSERT_TRUE(pipeline->captureConfiguration());
    EXPECT_EQ(pipeline->captureConfiguration()->displayID, c.captured);
    EXPECT_TRUE(source->lastStream()->started);
  }
  // Each start stopped the stream before it; one assertion held throughout.
  EXPECT_TRUE(source->streams[0]->stopped);
  EXPECT_TRUE(source->streams[1]->stopped);
  EXPECT_FALSE(source->streams[2]->stopped);
  EXPECT_EQ(power->created, 1);
  stop();
  EXPECT_EQ(power->held, 0);
  EXPECT_EQ(state(), capture::ScreenCapturePipelineState{capture::ScreenCapturePipelineIdle{}});
  EXPECT_FALSE(pipeline->captureConfiguration());
}

TEST_F(PipelineStartTest, StreamIsConfiguredWithTheOutputSize) {
  // Both sides exceed their caps by the same factor: 4096/5120 and 2304/2880 are 0.8. The output
  // is smaller than the display, so scalesToFit must be on.
  source->content.displays = {testDisplay(5, 5120, 2880, true)};
  ASSERT_TRUE(start({std::nullopt, 60, 8'000'000, std::nullopt, std::nullopt}).value());
  const auto& configuration = source->lastStream()->configuration;
  EXPECT_EQ(configuration.width, 4096);
  EXPECT_EQ(configuration.height, 2304);
  EXPECT_EQ(configuration.framesPerSecond, 60);
  EXPECT_EQ(configuration.queueDepth, 3);
  EXPECT_TRUE(configuration.showsCursor);
  EXPECT_TRUE(configuration.scalesToFit);
}

// A stream sends nothing while its screen stays still, so a key-frame
// request asks the running stream for its last image.
TEST_F(PipelineStartTest, KeyFrameRequestAsksTheRunningStreamForASample) {
  // No stream exists yet. The count of 0 after the start shows that this early request is not
  // saved up as a sample request for the next stream.
  harness.encoder->requestKeyFrame();
  runUntilIdle();
  ASSERT_TRUE(start().value());
  const auto stream = source->lastStream();
  EXPECT_EQ(stream->sampleRequests, 0);
  harness.encoder->requestKeyFrame();
  runUntilIdle();
  EXPECT_EQ(stream->sampleRequests, 1);
  stop();
  // The test still holds the stopped stream, so a request that wrongly reached it would raise the
  // count to 2.
  harness.encoder->requestKeyFrame();
  runUntilIdle();
  EXPECT_EQ(stream->sampleRequests, 1);
}

TEST_F(PipelineStartTest, StopWhileAStartWaitsSupersedesItAndStaysIdle) {
  // Holding the fetch parks the start in the preparing state, which gives the stop something to
  // overtake.
  source->holdFetches = true;
  std::optional<Result> result;
  pipeline->start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt},
                  [&](Result outcome) { result = outcome; });
  runUntilIdle();
  EXPECT_EQ(state(), capture::ScreenCapturePipelineState{capture::ScreenCapturePipelinePreparing{}});
  stop();
  // The display list arrives after the stop. The start must notice that it was replaced and end
  // with an error; going on would create a stream while the pipeline is idle.
  source->finishHeldFetch();
  runUntilIdle();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().errorDescription(), "The capture operation was replaced.");
  EXPECT_EQ(state(), capture::ScreenCapturePipelineState{capture::ScreenCapturePipelineIdle{}});
  EXPECT_TRUE(source->streams.empty());
  EXPECT_EQ(power->held, 0);
  EXPECT_TRUE(failures.empty());
}

TEST_F(PipelineStartTest, SecondStartSupersedesTheFirstAndStopsItsStream) {
  source->holdStarts = true;
  std::optional<Result> first;
  std::optional<Result> second;
  pipeline->start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt}, [&](Result r) { first = r; });
  runUntilIdle();
  ASSERT_EQ(source->heldStarts.size(), 1u);
  pipeline->start({22, 30, 2'000'000, std::nullopt, std::nullopt}, [&](Result r) { second = r; });
  runUntilIdle();
  // The first stream is stopped although its start has not answered, so it cannot go on capturing
  // once replaced.
  EXPECT_TRUE(source->streams[0]->stopped);
  source->holdStarts = false;
  // The first stream's start answers late; then the second's.
  auto late = std::move(source->heldStarts.front());
  // The callback is moved out before its entry is popped, because popping destroys the entry. The
  // second start's callback is then at the front.
  source->heldStarts.pop_front();
  late({});
  runUntilIdle();
  // The stream reported success, yet the caller gets the superseded error, and the second start is
  // left to finish undisturbed.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error(), ScreenCaptureError::operationSuperseded());
  ASSERT_EQ(source->heldStarts.size(), 1u);
  source->heldStarts.front()({});
  runUntilIdle();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::get<capture::ScreenCapturePipelineCapturing>(state()).display.id, 22u);
}

TEST_F(PipelineStartTest, NoDisplaysAreFetchedSixTimesHalfASecondApart) {
  source->content.displays.clear();
  std::optional<Result> result;
  pipeline->start({std::nullopt, 30, 2'000'000, std::nullopt, std::nullopt}, [&](Result r) { result = r; });
  runUntilIdle();
  // The first fetch happens at once, so during each wait the count equals the pause number. Five
  // waits of 500 ms give six fetches in 2.5 s; the look at 499 ms shows that none comes early.
  for (int pause = 1; pause <= 5; ++pause) {
    EXPECT_EQ(source->fetchCount, pause);
    advance(std::chrono::milliseconds(499));
    EXPECT_EQ(source->fetchCount, pause);
    advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(source->fetchCount, 6);
  // Long enough for ten more fetches at the same pace, so an unchanged count means the start has
  // given up.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(source->fetchCount, 6);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().errorDescription(), "No capturable display is available.");
  EXPECT_EQ(failedText(), "No capturable display is available.");
  EXPECT_EQ(power->held, 0);
  EXPECT_TRUE(failures.empty());  // a failed start is told to its caller only
}

TEST_F(PipelineStartTest, FailedStartsCleanUpAndReportTheirError) {
  struct Case {
    const char* name;
    std::function<void(PipelineStartTest&)> script;
    std::string text;
    bool streamMade;
  };
  const Case cases[] = {
      {"sleep assertion refused", [](PipelineStartTest& t) { t.power->refuses = true; },
       "Unable to keep the display awake for screen sharing.", false},
      {"no display access",
       [](PipelineStartTest& t) {
         t.source->scriptedContent.push_back(
             base::unexpected(capture::CaptureSourceError::userDeclined("The X display cannot be read.")));
       },
       "The X display cannot be read.", false},
      {"encoder refuses the rate", [](PipelineStartTest&) {}, "", false},
      {"stream start fails",
       [](PipelineStartTest& t) {
         t.source->startResults.push_back(base::unexpected(capture::CaptureSourceError::failedToStart("no grab")));
       },
       "no grab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineStartTest& self = *this;
    c.script(self);
    // An empty text marks the encoder case. Its script does nothing; the start fails through a
    // rate of 61 instead of 30, and the expected text comes from the encoder's own error.
    const std::int64_t fps = c.text.empty() ? 61 : 30;
    auto result = start({std::nullopt, fps, 2'000'000, std::nullopt, std::nullopt});
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    const std::string text = c.text.empty() ? capture::H264EncoderError::invalidFrameRate().errorDescription() : c.text;
    EXPECT_EQ(result->error().errorDescription(), text);
    EXPECT_EQ(failedText(), text);
    EXPECT_EQ(power->held, 0);
    // A stream whose start failed must still be stopped. In the other cases the start ends before
    // a stream is made.
    if (c.streamMade) {
      EXPECT_TRUE(source->streams.back()->stopped);
    }
    // The refusal is a flag that stays on, so it is cleared by hand; otherwise the later cases
    // would fail on the assertion instead of on their own step.
    power->refuses = false;
  }
  EXPECT_TRUE(failures.empty());
}

TEST_F(PipelineStartTest, StartResetsTheTotalsAndStopKeepsThem) {
  ASSERT_TRUE(start().value());
  source->lastStream()->emitFrame(1'000'000'000);
  runUntilIdle();
  advance(std::chrono::milliseconds(250));
  EXPECT_EQ(pipeline->encodedFrameCount().value(), 1);
  EXPECT_GT(pipeline->encodedByteCount().value(), 0);
  stop();
  // Totals stay readable after a stop; it is the next start that sets both back to zero.
  EXPECT_EQ(pipeline->encodedFrameCount().value(), 1);
  ASSERT_TRUE(start().value());
  EXPECT_EQ(pipeline->encodedFrameCount().value(), 0);
  EXPECT_EQ(pipeline->encodedByteCount().value(), 0);
}

TEST_F(PipelineStartTest, ExcludedWindowsThatAreListedLeaveTheFilterOnTheNextStart) {
  source->content.windowIDs = {3, 4, 5};
  pipeline->setExcludedWindowIDs({5, 3, 99});
  ASSERT_TRUE(start().value());
  // Only ids that are both excluded and listed reach the filter: {5, 3, 99} against {3, 4, 5}
  // gives {3, 5}.
  EXPECT_EQ(source->lastStream()->filter.excludedWindowIDs, (std::vector<std::uint32_t>{3, 5}));
  pipeline->setExcludedWindowIDs({});
  EXPECT_EQ(source->lastStream()->filter.excludedWindowIDs, (std::vector<std::uint32_t>{3, 5}));
}

TEST_F(PipelineStartTest, StopThatFailsLeavesTheFailedState) {
  ASSERT_TRUE(start().value());
  // Only the stop is scripted to fail. The pipeline must then show the stop's error instead of
  // going idle as if the stream had ended normally.
  source->stopResults.push_back(base::unexpected(capture::CaptureSourceError::internalError("stop broke")));
  stop();
  EXPECT_EQ(failedText(), "stop broke");
}

TEST_F(PipelineStartTest, WakesASleepingDisplayBeforeStarting) {
  ASSERT_TRUE(start().value());
  EXPECT_EQ(power->activityDeclarations, 0);
  power->asleep = true;
  ASSERT_TRUE(start().value());
  EXPECT_EQ(power->activityDeclarations, 1);
  stop();
  EXPECT_EQ(power->activityReleases, 1);
  // The first stop gave the declaration back, so a second stop has nothing left to release.
  stop();
  EXPECT_EQ(power->activityReleases, 1);
}

TEST_F(PipelineStartTest, ListsDisplaysOnceWithoutRetry) {
  // Keeps three outcomes apart: not answered yet, failed, and answered with a list that may be
  // empty.
  std::optional<base::Expected<std::vector<capture::CaptureDisplayDescriptor>, ScreenCaptureError>> listed;
  pipeline->availableDisplays([&](auto result) { listed = result; });
  runUntilIdle();
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->size(), 2u);
  // An empty list is a valid answer here and is returned after one fetch, unlike in a start, which
  // tries again. Two calls therefore make two fetches.
  source->content.displays.clear();
  pipeline->availableDisplays([&](auto result) { listed = result; });
  runUntilIdle();
  EXPECT_TRUE((*listed)->empty());
  EXPECT_EQ(source->fetchCount, 2);
}

}  // namespace
}  // namespace tandrel::testing
