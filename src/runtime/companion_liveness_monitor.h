#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace tandrel::runtime {

// How long one session's device has been silent, on the continuous clock.
// A device that stays silent for 10 seconds is pinged; one that leaves two
// pings in a row unanswered is given up (the third due ping is not sent).
// Any received bytes count as an answer.
struct CompanionLivenessMonitor {
  using Instant = base::Clock::Duration;  // continuous clock reading

  static constexpr std::chrono::seconds kTickInterval{2};
  static constexpr std::chrono::seconds kSilenceThreshold{10};
  static constexpr int kMaximumUnansweredPings = 2;

  // What one tick asks of the runtime for this session.
  struct Due {
    enum class Kind : std::uint8_t { nothing, ping, failure };
    Kind kind = Kind::nothing;
    std::uint64_t pingValue = 0;  // ping only
    bool operator==(const Due&) const = default;
  };

  static CompanionLivenessMonitor startingAt(Instant now) { return {now, std::nullopt, 0, 1}; }

  // The device was heard from: a new silent period begins. The ping values
  // keep growing.
  void recordInbound(Instant now);

  // One pass at `now`; a due ping is counted and its value taken here.
  Due tick(Instant now);

  Instant lastInbound{};
  std::optional<Instant> lastPing;  // since the device was last heard from
  int unansweredPings = 0;
  std::uint64_t nextPingValue = 1;

  bool operator==(const CompanionLivenessMonitor&) const = default;
};

}  // namespace tandrel::runtime
