#pragma once

#include <cstdint>

#include "capture/wrapping_counter.h"

namespace tandrel::capture {

// Tells whether asynchronous capture work is still current: an operation
// keeps the value it advanced to and goes on after a wait only while
// `current` still equals it. Never 0 once advanced.
struct CompanionCaptureLifecycleGeneration {
  std::uint64_t current = 0;

  std::uint64_t advance() {
    current = nextWrappingCounter(current);
    return current;
  }

  bool operator==(const CompanionCaptureLifecycleGeneration&) const = default;
};

}  // namespace tandrel::capture
