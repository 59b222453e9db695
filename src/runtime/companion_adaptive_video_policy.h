#pragma once

#include <cstdint>
#include <optional>

#include "protocol/companion_stream_messages.h"
#include "runtime/companion_configuration_reader.h"

namespace tandrel::runtime {

// Quality tiers of an adaptive stream, lowest first.
enum class CompanionAdaptiveVideoTier : std::uint8_t { constrained = 0, balanced = 1, high = 2 };

CompanionAdaptiveVideoTier adaptiveVideoTier(protocol::CompanionVideoTierCap cap);

// What a tier allows at most.
struct CompanionVideoTierLimits {
  std::int64_t framesPerSecond;
  std::int64_t bitrate;
  std::int64_t width;
  std::int64_t height;
};
CompanionVideoTierLimits videoTierLimits(CompanionAdaptiveVideoTier tier);

// The capture settings of one tier.
struct CompanionAdaptiveVideoProfile {
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrate = 0;
  std::int64_t maximumWidth = 0;
  std::int64_t maximumHeight = 0;
  bool operator==(const CompanionAdaptiveVideoProfile&) const = default;
};

// The configured rate and bitrate capped by `tier`, with the device's own
// size limits under the tier's caps.
CompanionAdaptiveVideoProfile adaptiveVideoProfile(const CompanionStreamConfiguration& configuration,
                                                   CompanionAdaptiveVideoTier tier,
                                                   std::optional<std::int64_t> maximumWidth,
                                                   std::optional<std::int64_t> maximumHeight);

// A device's network report with every value in its bounds: round trips
// and goodput absent unless finite and not negative, then capped; counts
// clamped to 0...10,000; the window capped at 5 minutes.
protocol::CompanionVideoNetworkSample sanitizedVideoNetworkSample(const protocol::CompanionVideoNetworkSample& sample);

// Moves an adaptive stream between tiers: down on encoder congestion
// (frames replaced in its pending slot) or slow round trips, up after a
// long calm or a run of healthy reports. A plain value, one per stream.
struct CompanionAdaptiveVideoPolicy {
  static constexpr std::int64_t kCongestionThreshold = 2;
  static constexpr std::int64_t kStableThreshold = 240;
  static constexpr double kHighRoundTripMilliseconds = 180;
  static constexpr double kHealthyRoundTripMilliseconds = 100;
  static constexpr std::int64_t kHighRoundTripReportsToStepDown = 2;
  static constexpr std::int64_t kHealthyReportsToStepUp = 10;
  static constexpr double kLowGoodputFraction = 0.75;

  // A new stream's policy: `tier` is both the start and the maximum.
  CompanionAdaptiveVideoPolicy(CompanionStreamConfiguration configuration, std::optional<std::int64_t> maximumWidth,
                               std::optional<std::int64_t> maximumHeight, CompanionAdaptiveVideoTier tier);

  CompanionAdaptiveVideoProfile profile() const;
  // One sent frame with the encoder's count and the latest report; the new
  // tier when it changed.
  std::optional<CompanionAdaptiveVideoTier> observe(std::int64_t replacedPendingFrameCount,
                                                    const std::optional<protocol::CompanionVideoNetworkSample>& sample);
  // A lower maximum also lowers the tier at once; a higher one waits for
  // the stepping rules. True when the tier was lowered.
  bool setMaximumTier(CompanionAdaptiveVideoTier maximum);

  CompanionStreamConfiguration serverConfiguration;
  std::optional<std::int64_t> maximumWidth;
  std::optional<std::int64_t> maximumHeight;
  std::int64_t congestionThreshold = kCongestionThreshold;
  std::int64_t stableThreshold = kStableThreshold;
  CompanionAdaptiveVideoTier tier;
  CompanionAdaptiveVideoTier maximumTier;
  std::int64_t lastReplacedPendingFrameCount = 0;
  std::int64_t consecutiveCongestedObservations = 0;
  std::int64_t consecutiveStableObservations = 0;
  std::optional<std::uint64_t> lastNetworkSampleSequence;
  bool hasObservedNetworkReports = false;
  std::int64_t consecutiveHighRoundTripReports = 0;
  std::int64_t consecutiveHealthyNetworkReports = 0;

  bool operator==(const CompanionAdaptiveVideoPolicy&) const = default;

 private:
  enum class Step { none, down, up };
  std::optional<CompanionAdaptiveVideoTier> apply(Step step);
  void resetCounters();
};

// True while an in-place reconfiguration of a session's capture runs.
struct CompanionAdaptiveReconfigurationGate {
  bool isInFlight = false;
};

}  // namespace tandrel::runtime
