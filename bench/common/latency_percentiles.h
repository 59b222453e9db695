#pragma once

// p50 and p99 of a benchmark's samples (nearest rank, no interpolation).
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tandrel::bench {

struct Percentiles {
  double p50Ms = 0;
  double p99Ms = 0;
};

inline Percentiles percentiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

}  // namespace tandrel::bench
