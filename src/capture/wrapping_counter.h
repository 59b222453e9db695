#pragma once

#include <cstdint>
#include <limits>

namespace tandrel::capture {

// The next value of a counter that names asynchronous work: after the
// largest value comes 1, so a counter that has moved is never 0.
constexpr std::uint64_t nextWrappingCounter(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

}  // namespace tandrel::capture
