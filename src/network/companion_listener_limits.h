#pragma once

#include <chrono>
#include <cstdint>

namespace tandrel::network {

// Admission limits of the listener: how many connections may be held at once
// and how long each handshake phase may take.
struct CompanionListenerLimits {
  using Duration = std::chrono::nanoseconds;

  // A negative timeout becomes zero.
  CompanionListenerLimits(std::int64_t maximumConcurrentConnections, Duration initialMessageTimeout,
                          Duration authenticationTimeout, Duration pairingTimeout);

  // 8 connections; 10 s for the first message, 15 s for authentication,
  // 305 s while a code is entered (5 s longer than a pairing invitation).
  static const CompanionListenerLimits& standard();

  std::int64_t maximumConcurrentConnections;
  Duration initialMessageTimeout;
  Duration authenticationTimeout;
  Duration pairingTimeout;

  bool operator==(const CompanionListenerLimits&) const = default;
};

}  // namespace tandrel::network
