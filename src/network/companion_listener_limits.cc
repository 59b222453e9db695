/*
 * Builds the listener's limits and holds one shared default set.
 */
#include "network/companion_listener_limits.h"

#include <algorithm>

namespace tandrel::network {

// Only the timeouts are clamped, so -5 s is stored as 0; the maximum is kept as given, even when
// zero or negative.
CompanionListenerLimits::CompanionListenerLimits(std::int64_t maximum, Duration initialMessage,
                                                 Duration authentication, Duration pairing)
    : maximumConcurrentConnections(maximum),
      initialMessageTimeout(std::max(initialMessage, Duration::zero())),
      authenticationTimeout(std::max(authentication, Duration::zero())),
      pairingTimeout(std::max(pairing, Duration::zero())) {}

const CompanionListenerLimits& CompanionListenerLimits::standard() {
  using std::chrono::seconds;
  // Initialized once, on the first call, even if threads race; every caller gets the same object.
  static const CompanionListenerLimits limits(8, seconds(10), seconds(15), seconds(305));
  return limits;
}

}  // namespace tandrel::network
