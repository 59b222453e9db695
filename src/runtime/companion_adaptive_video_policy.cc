/*
 * Chooses frame rate, bitrate and size for an adaptive stream by moving it between three tiers.
 * Each observation compares the encoder's running count with the previous one and takes in a
 * network report once, by its sequence number. Runs of bad or good observations then go through
 * one stepping routine, which moves a single tier and clears the runs. Before the first report a
 * long calm can raise the tier, afterwards only healthy reports can. The profile is computed from
 * the current tier on request, so it has to be fetched again after a change.
 */
#include "runtime/companion_adaptive_video_policy.h"

#include <algorithm>
#include <cmath>

namespace tandrel::runtime {
namespace {

constexpr std::int64_t kMinimumBitrate = 500'000;
constexpr double kMaximumRoundTripMilliseconds = 60'000;
constexpr double kMaximumGoodputBitsPerSecond = 1e12;
constexpr std::int64_t kMaximumSampleCount = 10'000;
constexpr std::uint64_t kMaximumSampleWindowMilliseconds = 300'000;

// Absent, NaN, infinite and negative values all become absent, so observe() treats them as not
// measured; 70,000 ms with a maximum of 60,000 becomes 60,000.
std::optional<double> bounded(std::optional<double> value, double maximum) {
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return std::min(*value, maximum);
}

}  // namespace

CompanionAdaptiveVideoTier adaptiveVideoTier(protocol::CompanionVideoTierCap cap) {
  switch (cap) {
    case protocol::CompanionVideoTierCap::constrained:
      return CompanionAdaptiveVideoTier::constrained;
    case protocol::CompanionVideoTierCap::balanced:
      return CompanionAdaptiveVideoTier::balanced;
    case protocol::CompanionVideoTierCap::high:
      break;
  }
  return CompanionAdaptiveVideoTier::high;
}

CompanionVideoTierLimits videoTierLimits(CompanionAdaptiveVideoTier tier) {
  switch (tier) {
    case CompanionAdaptiveVideoTier::constrained:
      return {15, 3'000'000, 1280, 800};
    case CompanionAdaptiveVideoTier::balanced:
      return {30, 8'000'000, 1920, 1200};
    case CompanionAdaptiveVideoTier::high:
      break;
  }
  return {60, 16'000'000, 2560, 1600};
}

CompanionAdaptiveVideoProfile adaptiveVideoProfile(const CompanionStreamConfiguration& configuration,
                                                   CompanionAdaptiveVideoTier tier,
                                                   std::optional<std::int64_t> maximumWidth,
                                                   std::optional<std::int64_t> maximumHeight) {
  const CompanionVideoTierLimits limits = videoTierLimits(tier);
  CompanionAdaptiveVideoProfile profile;
  profile.framesPerSecond = std::min(configuration.framesPerSecond, limits.framesPerSecond);
  // Rates below 6 become 5, so 5 is the floor even for a configured 0.
  if (profile.framesPerSecond < 6) profile.framesPerSecond = 5;
  // The floor is checked first: 300,000 becomes 500,000, while 20,000,000 under balanced becomes
  // 8,000,000. Every tier's cap lies above the floor, so the cap cannot undercut it.
  profile.bitrate = configuration.bitrate < kMinimumBitrate ? kMinimumBitrate
                                                            : std::min(configuration.bitrate, limits.bitrate);
  // Width and height are capped separately, without keeping a ratio: a device width of 1000 with
  // no height gives 1000 by 1200 under balanced.
  profile.maximumWidth = maximumWidth && *maximumWidth < limits.width ? *maximumWidth : limits.width;
  profile.maximumHeight = maximumHeight && *maximumHeight < limits.height ? *maximumHeight : limits.height;
  return profile;
}

protocol::CompanionVideoNetworkSample sanitizedVideoNetworkSample(const protocol::CompanionVideoNetworkSample& sample) {
  protocol::CompanionVideoNetworkSample result = sample;
  result.roundTripP50Milliseconds = bounded(sample.roundTripP50Milliseconds, kMaximumRoundTripMilliseconds);
  result.roundTripP95Milliseconds = bounded(sample.roundTripP95Milliseconds, kMaximumRoundTripMilliseconds);
  result.receiveGoodputP50BitsPerSecond = bounded(sample.receiveGoodputP50BitsPerSecond, kMaximumGoodputBitsPerSecond);
  result.receiveGoodputP95BitsPerSecond = bounded(sample.receiveGoodputP95BitsPerSecond, kMaximumGoodputBitsPerSecond);
  // A negative count becomes 0, which makes observe() ignore the values it belongs to.
  result.roundTripSampleCount = std::clamp<std::int64_t>(sample.roundTripSampleCount, 0, kMaximumSampleCount);
  result.goodputSampleCount = std::clamp<std::int64_t>(sample.goodputSampleCount, 0, kMaximumSampleCount);
  result.sampleWindowMilliseconds = std::min(sample.sampleWindowMilliseconds, kMaximumSampleWindowMilliseconds);
  return result;
}

CompanionAdaptiveVideoPolicy::CompanionAdaptiveVideoPolicy(CompanionStreamConfiguration configuration,
                                                           std::optional<std::int64_t> width,
                                                           std::optional<std::int64_t> height,
                                                           CompanionAdaptiveVideoTier startTier)
    : serverConfiguration(configuration),
      maximumWidth(width),
      maximumHeight(height),
      tier(startTier),
      maximumTier(startTier) {}

CompanionAdaptiveVideoProfile CompanionAdaptiveVideoPolicy::profile() const {
  return adaptiveVideoProfile(serverConfiguration, tier, maximumWidth, maximumHeight);
}

std::optional<CompanionAdaptiveVideoTier> CompanionAdaptiveVideoPolicy::observe(
    std::int64_t replacedPendingFrameCount, const std::optional<protocol::CompanionVideoNetworkSample>& sample) {
  // The encoder's count.
  const std::int64_t count = std::max<std::int64_t>(replacedPendingFrameCount, 0);
  // A lower count is not a calm frame: both runs start over and the new count becomes the
  // baseline. Going from 7 to 2 is no congestion, but 3 on the next call is.
  const bool countWentDown = count < lastReplacedPendingFrameCount;  // the encoder started counting again
  bool congested = false;
  if (countWentDown) {
    consecutiveCongestedObservations = 0;
    consecutiveStableObservations = 0;
  } else {
    // Only growth matters, not its size: 4 to 9 is one congested observation, just like 4 to 5.
    congested = count > lastReplacedPendingFrameCount;
  }
  lastReplacedPendingFrameCount = count;

  // The report counts once, on the first observation that sees it.
  std::optional<protocol::CompanionVideoNetworkSample> fresh;
  if (sample) {
    auto clean = sanitizedVideoNetworkSample(*sample);
    // A repeated or older sequence number is skipped, so passing the same report with many frames
    // cannot lengthen a run.
    if (!lastNetworkSampleSequence || clean.sampleSequence > *lastNetworkSampleSequence) {
      lastNetworkSampleSequence = clean.sampleSequence;
      // resetCounters() leaves this set, so from here on calm frames alone no longer raise the
      // tier.
      hasObservedNetworkReports = true;
      consecutiveStableObservations = 0;
      fresh = std::move(clean);
    }
  }

  if (congested) {
    consecutiveStableObservations = 0;
    consecutiveCongestedObservations += 1;
  } else {
    consecutiveCongestedObservations = 0;
    if (!countWentDown && !hasObservedNetworkReports) consecutiveStableObservations += 1;
  }

  if (!fresh) {
    if (consecutiveCongestedObservations >= congestionThreshold) return apply(Step::down);
    if (hasObservedNetworkReports) return std::nullopt;
    // At the maximum tier apply() changes nothing and the run keeps growing, so a raised maximum
    // can take effect on the next calm observation.
    return consecutiveStableObservations >= stableThreshold ? apply(Step::up) : std::nullopt;
  }

  const bool hasRoundTrip = fresh->roundTripSampleCount > 0 && fresh->roundTripP95Milliseconds.has_value();
  const double p95 = hasRoundTrip ? *fresh->roundTripP95Milliseconds : 0;
  const bool hasGoodput = fresh->goodputSampleCount > 0 && fresh->receiveGoodputP50BitsPerSecond.has_value();
  const bool highRoundTrip = hasRoundTrip && p95 >= kHighRoundTripMilliseconds;
  // A report without a usable round trip also ends the run of high ones.
  consecutiveHighRoundTripReports = highRoundTrip ? consecutiveHighRoundTripReports + 1 : 0;
  // Measured against the current tier's bitrate: at 8,000,000 a P50 below 6,000,000 is low. It
  // only matters together with congestion.
  const bool lowGoodput =
      hasGoodput && kLowGoodputFraction * static_cast<double>(profile().bitrate) > *fresh->receiveGoodputP50BitsPerSecond;
  const bool repeatedHighRoundTrip = consecutiveHighRoundTripReports >= kHighRoundTripReportsToStepDown;
  const bool repeatedCongestion = consecutiveCongestedObservations >= congestionThreshold;

  if (highRoundTrip) {
    consecutiveHealthyNetworkReports = 0;
    // Without congestion, one high round trip is not enough and a second report in a row is
    // needed; with it, low goodput or repeated congestion also suffices.
    const bool stepDown = congested ? (repeatedHighRoundTrip || lowGoodput || repeatedCongestion) : repeatedHighRoundTrip;
    return stepDown ? apply(Step::down) : std::nullopt;
  }
  if (congested) {
    consecutiveHealthyNetworkReports = 0;
    return lowGoodput || repeatedCongestion ? apply(Step::down) : std::nullopt;
  }
  // A report without round trips counts as healthy here. Values between 100 and 180 ms are neither
  // healthy nor high, and end the healthy run below.
  if (!hasRoundTrip || p95 <= kHealthyRoundTripMilliseconds) {
    consecutiveHealthyNetworkReports += 1;
    return consecutiveHealthyNetworkReports >= kHealthyReportsToStepUp ? apply(Step::up) : std::nullopt;
  }
  consecutiveHealthyNetworkReports = 0;
  return std::nullopt;
}

bool CompanionAdaptiveVideoPolicy::setMaximumTier(CompanionAdaptiveVideoTier maximum) {
  maximumTier = maximum;
  if (tier <= maximum) return false;
  tier = maximum;
  resetCounters();
  return true;
}

std::optional<CompanionAdaptiveVideoTier> CompanionAdaptiveVideoPolicy::apply(Step step) {
  CompanionAdaptiveVideoTier next = tier;
  if (step == Step::down) {
    // Both tests read tier, not next, so a stream at high stops at balanced instead of going on to
    // constrained.
    if (tier == CompanionAdaptiveVideoTier::high) next = CompanionAdaptiveVideoTier::balanced;
    if (tier == CompanionAdaptiveVideoTier::balanced) next = CompanionAdaptiveVideoTier::constrained;
  } else if (step == Step::up) {
    if (tier == CompanionAdaptiveVideoTier::constrained && maximumTier != CompanionAdaptiveVideoTier::constrained) {
      next = CompanionAdaptiveVideoTier::balanced;
    }
    if (tier == CompanionAdaptiveVideoTier::balanced && maximumTier == CompanionAdaptiveVideoTier::high) {
      next = CompanionAdaptiveVideoTier::high;
    }
  }
  if (next == tier) return std::nullopt;
  tier = next;
  // The new tier needs full runs before its next step. The last count and report sequence stay, so
  // old frames and reports are not counted again.
  resetCounters();
  return tier;
}

void CompanionAdaptiveVideoPolicy::resetCounters() {
  consecutiveCongestedObservations = 0;
  consecutiveStableObservations = 0;
  consecutiveHighRoundTripReports = 0;
  consecutiveHealthyNetworkReports = 0;
}

}  // namespace tandrel::runtime
