/*
 * Turns the time since the device was last heard from into one answer per tick: nothing, a ping or
 * a failure.
 */
#include "runtime/companion_liveness_monitor.h"

namespace tandrel::runtime {

void CompanionLivenessMonitor::recordInbound(Instant now) {
  lastInbound = now;
  lastPing.reset();
  unansweredPings = 0;
}

CompanionLivenessMonitor::Due CompanionLivenessMonitor::tick(Instant now) {
  // With the last input at 0 s and ticks on time, pings fall due at 10 s and 20 s, and failure at
  // 30 s.
  const Instant reference = lastPing.value_or(lastInbound);
  if (now - reference < kSilenceThreshold) return {};
  if (unansweredPings >= kMaximumUnansweredPings) return {Due::Kind::failure, 0};
  unansweredPings += 1;
  lastPing = now;
  return {Due::Kind::ping, nextPingValue++};
}

}  // namespace tandrel::runtime
