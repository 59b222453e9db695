#pragma once

#include <cstdint>
#include <limits>

namespace tandrel::runtime {

// A counter that tells whether an asynchronous capture result is still
// current: compare the value taken when the work started with the value now.
// Advancing never yields 0 again, so a stored 0 means "never advanced".
struct CompanionCaptureLifecycleGeneration {
  std::uint64_t current = 0;

  std::uint64_t advance() {
    current = current == std::numeric_limits<std::uint64_t>::max() ? 1 : current + 1;
    return current;
  }

  bool operator==(const CompanionCaptureLifecycleGeneration&) const = default;
};

}  // namespace tandrel::runtime
