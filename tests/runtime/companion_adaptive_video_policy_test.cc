// The stream lease's claim table, the stream and tier profiles, the
// adaptive policy's stepping rules and the sanitised reports: pure values.

#include "runtime/companion_adaptive_video_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/companion_stream_lease.h"
#include "runtime/companion_stream_profile.h"

namespace tandrel::runtime {
namespace {

using Tier = CompanionAdaptiveVideoTier;
using Lease = CompanionStreamLease;
using protocol::CompanionVideoNetworkSample;
using protocol::CompanionVideoTierCap;

// The lease starts in the row's state and is then claimed by `me`. The callback's answer matters
// only when someone else holds the lease: idle is acquired and an own lease gives AlreadyOwner
// even though both rows answer false.
TEST(CompanionStreamLease, ClaimTable) {
  const base::Uuid me = base::Uuid::random();
  const base::Uuid other = base::Uuid::random();
  struct Case {
    const char* name;
    Lease::State state;
    bool canTakeOver;
    Lease::State expectedState;
    Lease::ClaimResult expectedResult;
  };
  // Only taking over an Owned lease reports Replaced with the old holder's id. Taking over a
  // Releasing one reports plain Acquired, and a refused claim gives Busy and leaves the state as
  // it was.
  const Case cases[] = {
      {"idle", Lease::Idle{}, false, Lease::Owned{me}, Lease::Acquired{}},
      {"owned by me", Lease::Owned{me}, false, Lease::Owned{me}, Lease::AlreadyOwner{}},
      {"owned by a gone session or the same device", Lease::Owned{other}, true, Lease::Owned{me},
       Lease::Replaced{other}},
      {"owned by another device", Lease::Owned{other}, false, Lease::Owned{other}, Lease::Busy{}},
      {"releasing by a gone session", Lease::Releasing{other}, true, Lease::Owned{me}, Lease::Acquired{}},
      {"releasing by a live session of another device", Lease::Releasing{other}, false, Lease::Releasing{other},
       Lease::Busy{}},
      {"releasing by me", Lease::Releasing{me}, true, Lease::Owned{me}, Lease::Acquired{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lease lease;
    // Puts the lease straight into the state under test, so rows such as Releasing need no claim
    // and release beforehand.
    lease.set(c.state);
    std::vector<base::Uuid> asked;
    const auto result = lease.claim(me, [&](const base::Uuid& holder) {
      asked.push_back(holder);
      return c.canTakeOver;
    });
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(lease.state(), c.expectedState);
  }
}

// Its idleness is told once per change, whichever way the lease changed.
TEST(CompanionStreamLease, ReleaseOnlyByTheHolder) {
  const base::Uuid me = base::Uuid::random();
  Lease lease;
  std::vector<bool> told;
  // The lease is idle at this point and the subscriber hears that at once, which accounts for the
  // leading true in the expected list.
  const auto subscription = lease.idle().subscribe([&](bool idle) { told.push_back(idle); });
  lease.set(Lease::Owned{me});
  // A release by an id that does not hold the lease is refused, keeps the owner and tells
  // subscribers nothing.
  EXPECT_FALSE(lease.release(base::Uuid::random()));
  EXPECT_EQ(lease.state(), Lease::State{Lease::Owned{me}});
  EXPECT_TRUE(lease.release(me));
  EXPECT_TRUE(lease.isIdle());
  lease.set(Lease::Releasing{me});
  EXPECT_EQ(lease.owner(), std::nullopt) << "a releasing lease has no owner";
  // Although owner() is empty while releasing, the lease still knows its holder, so the release by
  // `me` succeeds. The second release finds an idle lease and returns false without another
  // notification.
  EXPECT_TRUE(lease.release(me));
  EXPECT_FALSE(lease.release(me));
  EXPECT_TRUE(lease.claim(me, [](const base::Uuid&) { return false; }) == Lease::ClaimResult{Lease::Acquired{}});
  // In order: true on subscribing, false for Owned, true after the release, false for Releasing,
  // true after its release, false for the claim. The two refused releases add no entry.
  EXPECT_EQ(told, (std::vector<bool>{true, false, true, false, true, false}));
}

// With server defaults the result is the configuration held between a floor and the tier's caps.
// Otherwise the request's own numbers win over the configuration and no cap applies, so 240 frames
// and 90,000,000 bits pass unchanged.
TEST(StreamProfile, ServerDefaultsAreCappedByTheTierOthersAreTakenAsSent) {
  struct Case {
    const char* name;
    CompanionStreamConfiguration configuration;
    protocol::CompanionStreamRequest request;
    CompanionStreamProfile expected;
  };
  protocol::CompanionStreamRequest defaults;
  defaults.usesServerVideoDefaults = true;
  auto constrained = defaults;
  constrained.maximumAdaptiveVideoTier = CompanionVideoTierCap::constrained;
  // One size lies under the balanced cap and one over it: width 1024 is below 1920 and stays,
  // while height 4000 is cut to 1200. Each dimension is capped on its own, so the aspect ratio is
  // not kept.
  auto smallScreen = defaults;
  smallScreen.maximumAdaptiveVideoTier = CompanionVideoTierCap::balanced;
  smallScreen.maximumWidth = 1024;
  smallScreen.maximumHeight = 4000;
  protocol::CompanionStreamRequest own;
  own.framesPerSecond = 240;
  own.bitrate = 90'000'000;
  auto ownWithSizes = own;
  ownWithSizes.maximumWidth = 800;
  ownWithSizes.maximumHeight = 600;
  // Without a tier in the request the high caps apply: 120 frames become 60 and 20,000,000 becomes
  // 16,000,000. The slow row shows the floor instead, 3 frames rising to 5 and 100,000 bits to
  // 500,000.
  const Case cases[] = {
      {"fast configuration, no tier", {120, 20'000'000}, defaults, {60, 16'000'000, 2560, 1600, true}},
      {"slow configuration, constrained", {3, 100'000}, constrained, {5, 500'000, 1280, 800, true}},
      {"device sizes under and over the caps", {24, 5'000'000}, smallScreen, {24, 5'000'000, 1024, 1200, true}},
      {"frame rate 6 stays", {6, 500'000}, defaults, {6, 500'000, 2560, 1600, true}},
      {"own values, no sizes", {30, 8'000'000}, own, {240, 90'000'000, std::nullopt, std::nullopt, false}},
      {"own values with sizes", {30, 8'000'000}, ownWithSizes, {240, 90'000'000, 800, 600, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamProfile(c.request, c.configuration), c.expected);
  }
}

TEST(AdaptiveVideoProfile, EachTierCapsTheConfiguration) {
  // These values equal the high tier's own frame rate and bitrate caps, so high returns them
  // unchanged and the lower tiers show purely their caps.
  const CompanionStreamConfiguration fast{60, 16'000'000};
  EXPECT_EQ(adaptiveVideoProfile(fast, Tier::constrained, std::nullopt, std::nullopt),
            (CompanionAdaptiveVideoProfile{15, 3'000'000, 1280, 800}));
  EXPECT_EQ(adaptiveVideoProfile(fast, Tier::balanced, std::nullopt, std::nullopt),
            (CompanionAdaptiveVideoProfile{30, 8'000'000, 1920, 1200}));
  EXPECT_EQ(adaptiveVideoProfile(fast, Tier::high, std::nullopt, std::nullopt),
            (CompanionAdaptiveVideoProfile{60, 16'000'000, 2560, 1600}));
  // The floor holds in the adaptive profile too: 4 frames and 400,000 bits are below even what the
  // tier allows, and are raised to 5 and 500,000.
  EXPECT_EQ(adaptiveVideoProfile({4, 400'000}, Tier::high, std::nullopt, std::nullopt).framesPerSecond, 5);
  EXPECT_EQ(adaptiveVideoProfile({4, 400'000}, Tier::high, std::nullopt, std::nullopt).bitrate, 500'000);
}

// By default a report has round trips but no goodput, so only the p95 decides how it is judged.
// Give successive reports rising sequences, because the policy ignores one that is not newer than
// the last.
CompanionVideoNetworkSample report(std::uint64_t sequence, std::optional<double> p95, std::int64_t roundTrips = 10,
                                   std::optional<double> goodput = std::nullopt, std::int64_t goodputCount = 0) {
  CompanionVideoNetworkSample sample;
  sample.sampleSequence = sequence;
  sample.roundTripP95Milliseconds = p95;
  sample.roundTripSampleCount = roundTrips;
  sample.receiveGoodputP50BitsPerSecond = goodput;
  sample.goodputSampleCount = goodputCount;
  return sample;
}

class AdaptiveVideoPolicyTest : public ::testing::Test {
 protected:
  // Starts at the maximum tier, so there are two steps down and none up until a test lowers `tier`
  // directly.
  CompanionAdaptiveVideoPolicy policy_{{60, 16'000'000}, std::nullopt, std::nullopt, Tier::high};

  // Observes each count in turn without a report; the tier changes seen.
  std::vector<Tier> observeCounts(const std::vector<std::int64_t>& counts,
                                  const std::optional<CompanionVideoNetworkSample>& sample = std::nullopt) {
    std::vector<Tier> changes;
    for (auto count : counts) {
      // observe returns a tier only when it changes, so an empty result means that the whole run
      // left the tier alone.
      if (auto changed = policy_.observe(count, sample)) changes.push_back(*changed);
    }
    return changes;
  }
};

// The count is a running total and a rise over the previous one marks a congested frame. Here 0,
// 1, 2 gives two rises and one step. The counters then restart, so the next step needs two more
// rises, 3 and 4.
TEST_F(AdaptiveVideoPolicyTest, TwoCongestedFramesStepDownAndResetTheCounters) {
  EXPECT_EQ(policy_.observe(0, std::nullopt), std::nullopt);
  EXPECT_EQ(policy_.observe(1, std::nullopt), std::nullopt);
  EXPECT_EQ(policy_.consecutiveCongestedObservations, 1);
  EXPECT_EQ(policy_.observe(2, std::nullopt), Tier::balanced);
  EXPECT_EQ(policy_.consecutiveCongestedObservations, 0);
  EXPECT_EQ(policy_.consecutiveStableObservations, 0);
  EXPECT_EQ(policy_.profile(), (CompanionAdaptiveVideoProfile{30, 8'000'000, 1920, 1200}));
  EXPECT_EQ(observeCounts({3, 4}), std::vector<Tier>{Tier::constrained});
  EXPECT_EQ(observeCounts({5, 6}), std::vector<Tier>{}) << "nothing below constrained";
}

TEST_F(AdaptiveVideoPolicyTest, CalmFramesStepUpAfter240InARow) {
  policy_.tier = Tier::constrained;
  std::vector<std::int64_t> calm(239, 0);
  EXPECT_TRUE(observeCounts(calm).empty());
  EXPECT_EQ(policy_.observe(0, std::nullopt), Tier::balanced);

  // A congested frame in between starts the count again.
  EXPECT_TRUE(observeCounts(std::vector<std::int64_t>(200, 0)).empty());
  EXPECT_TRUE(observeCounts({1}).empty());
  // An unchanged count is calm whatever its value, so these frames repeat 1, the total left by the
  // congested frame. Going back to 0 would be a fall, which is not calm.
  EXPECT_TRUE(observeCounts(std::vector<std::int64_t>(239, 1)).empty());
  EXPECT_EQ(observeCounts({1}), std::vector<Tier>{Tier::high});
  EXPECT_TRUE(observeCounts(std::vector<std::int64_t>(300, 1)).empty()) << "nothing above the maximum";
}

TEST_F(AdaptiveVideoPolicyTest, ACountThatFallsIsNeitherCongestedNorCalm) {
  // The rise from 0 to 7 is one congested frame, however large the jump.
  observeCounts({0, 7});
  EXPECT_EQ(policy_.consecutiveCongestedObservations, 1);
  EXPECT_EQ(policy_.observe(0, std::nullopt), std::nullopt);
  EXPECT_EQ(policy_.consecutiveCongestedObservations, 0);
  EXPECT_EQ(policy_.consecutiveStableObservations, 0);
  EXPECT_EQ(policy_.lastReplacedPendingFrameCount, 0);
  // The -5 is taken as 0, which equals the last count, so the frame is calm and the stable run
  // starts at 1.
  EXPECT_EQ(policy_.observe(-5, std::nullopt), std::nullopt) << "a negative count counts as 0";
  EXPECT_EQ(policy_.consecutiveStableObservations, 1);
}

// A p95 of 180 or more is high, and two high reports in a row step down. 179.9 is still medium,
// and a medium report after a high one does not complete the pair.
TEST_F(AdaptiveVideoPolicyTest, RoundTripThresholds) {
  struct Case {
    const char* name;
    double firstP95;
    double secondP95;
    bool stepsDown;
  };
  const Case cases[] = {
      {"two high reports", 200, 180, true},
      {"180 counts as high", 180, 180, true},
      {"high then medium", 200, 150, false},
      {"medium twice", 150, 179.9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each row, since the tier and the last sequence would carry over and the
    // reused sequences 1 and 2 would be ignored.
    policy_ = CompanionAdaptiveVideoPolicy({60, 16'000'000}, std::nullopt, std::nullopt, Tier::high);
    EXPECT_EQ(policy_.observe(0, report(1, c.firstP95)), std::nullopt);
    EXPECT_EQ(policy_.observe(0, report(2, c.secondP95)), c.stepsDown ? std::optional(Tier::balanced) : std::nullopt);
  }
}

TEST_F(AdaptiveVideoPolicyTest, TenHealthyReportsStepUpAndAMediumOneRestartsTheRun) {
  policy_.tier = Tier::constrained;
  std::uint64_t sequence = 1;
  // Nine healthy reports are one short of the ten needed. The medium report that follows clears
  // the run, so the next nine do not step up either and the tenth after it does.
  for (int index = 0; index < 9; ++index) EXPECT_EQ(policy_.observe(0, report(sequence++, 100)), std::nullopt);
  EXPECT_EQ(policy_.observe(0, report(sequence++, 150)), std::nullopt);
  EXPECT_EQ(policy_.consecutiveHealthyNetworkReports, 0);
  for (int index = 0; index < 9; ++index) EXPECT_EQ(policy_.observe(0, report(sequence++, 40)), std::nullopt);
  // No round trips measured counts as healthy, even with a p95.
  EXPECT_EQ(policy_.observe(0, report(sequence++, 500, 0)), Tier::balanced);
}

TEST_F(AdaptiveVideoPolicyTest, OneReportCountsOnceAndFramesAloneNeverStepUpAfterIt) {
  policy_.tier = Tier::balanced;
  const auto sample = report(7, 20);
  EXPECT_EQ(policy_.observe(0, sample), std::nullopt);
  EXPECT_EQ(policy_.consecutiveHealthyNetworkReports, 1);
  // The same sample comes with all 500 frames but counts once. After a report calm frames no
  // longer build a stable run, otherwise 240 of them would have stepped up.
  EXPECT_TRUE(observeCounts(std::vector<std::int64_t>(500, 0), sample).empty());
  EXPECT_EQ(policy_.consecutiveHealthyNetworkReports, 1);
  EXPECT_EQ(policy_.consecutiveStableObservations, 0);
  EXPECT_EQ(policy_.observe(0, report(6, 20)), std::nullopt) << "an older sequence is ignored";
  EXPECT_EQ(policy_.lastNetworkSampleSequence, 7u);
  EXPECT_EQ(observeCounts({1, 2}), std::vector<Tier>{Tier::constrained}) << "frames can still step down";
}

TEST_F(AdaptiveVideoPolicyTest, LowGoodputWithACongestedFrameStepsDownAtOnce) {
  observeCounts({0});
  // 0.75 x 16,000,000 = 12,000,000 > 11,000,000.
  EXPECT_EQ(policy_.observe(1, report(1, 50, 10, 11'000'000, 5)), Tier::balanced);
  policy_ = CompanionAdaptiveVideoPolicy({60, 16'000'000}, std::nullopt, std::nullopt, Tier::high);
  observeCounts({0});
  // With a goodput sample count of 0 the low figure is disregarded, leaving one ordinary congested
  // frame, and a step needs two.
  EXPECT_EQ(policy_.observe(1, report(1, 50, 10, 11'000'000, 0)), std::nullopt) << "no goodput samples";
  EXPECT_EQ(policy_.observe(0, report(2, 50, 10, 1'000, 5)), std::nullopt) << "low goodput alone is no congestion";
}

// setMaximumTier returns whether the current tier changed. Lowering the cap below it does so,
// while raising the cap returns false and leaves the climb to the usual rules.
TEST_F(AdaptiveVideoPolicyTest, TheCapLowersAtOnceAndRaisesOnlyTheLimit) {
  EXPECT_TRUE(policy_.setMaximumTier(Tier::constrained));
  EXPECT_EQ(policy_.tier, Tier::constrained);
  EXPECT_EQ(policy_.profile(), (CompanionAdaptiveVideoProfile{15, 3'000'000, 1280, 800}));
  EXPECT_TRUE(observeCounts(std::vector<std::int64_t>(300, 0)).empty()) << "capped";
  EXPECT_FALSE(policy_.setMaximumTier(Tier::high));
  EXPECT_EQ(policy_.tier, Tier::constrained);
  // After the cap is raised, 240 calm frames climb one tier to balanced, not straight to high.
  EXPECT_EQ(observeCounts(std::vector<std::int64_t>(240, 0)), std::vector<Tier>{Tier::balanced});
}

// Negative or non-finite measurements become empty, while too large finite ones are cut to the
// limit, as 70,000 to 60,000. Sample counts are instead clamped at both ends, so -3 becomes 0.
TEST(VideoNetworkSample, SanitisedIntoItsBounds) {
  CompanionVideoNetworkSample sample;
  sample.sampleSequence = 9;
  sample.roundTripP50Milliseconds = 70'000;
  sample.roundTripP95Milliseconds = -1;
  sample.receiveGoodputP50BitsPerSecond = std::numeric_limits<double>::infinity();
  sample.receiveGoodputP95BitsPerSecond = 2e12;
  sample.roundTripSampleCount = 20'000;
  sample.goodputSampleCount = -3;
  sample.sampleWindowMilliseconds = 900'000;
  const auto clean = sanitizedVideoNetworkSample(sample);
  EXPECT_EQ(clean.sampleSequence, 9u);
  EXPECT_EQ(clean.roundTripP50Milliseconds, 60'000);
  EXPECT_EQ(clean.roundTripP95Milliseconds, std::nullopt);
  EXPECT_EQ(clean.receiveGoodputP50BitsPerSecond, std::nullopt);
  EXPECT_EQ(clean.receiveGoodputP95BitsPerSecond, 1e12);
  EXPECT_EQ(clean.roundTripSampleCount, 10'000);
  EXPECT_EQ(clean.goodputSampleCount, 0);
  EXPECT_EQ(clean.sampleWindowMilliseconds, 300'000u);
  // NaN needs its own check because it compares false with every number, so a test for being below
  // zero or above the limit would not catch it.
  sample.roundTripP95Milliseconds = std::nan("");
  EXPECT_EQ(sanitizedVideoNetworkSample(sample).roundTripP95Milliseconds, std::nullopt);
}

}  // namespace
}  // namespace tandrel::runtime
