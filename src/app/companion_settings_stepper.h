#pragma once

#include <cstdint>
#include <string>

namespace tandrel::app {

// A value stepped by two buttons within a range; a seed outside the range
// (a stored 0 Mbit/s) steps to the nearest end.
struct CompanionSettingsStepper {
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  std::int64_t step = 1;
  std::string unit;  // " fps", " Mbit/s"

  std::int64_t incremented(std::int64_t value) const;
  std::int64_t decremented(std::int64_t value) const;
  bool canIncrement(std::int64_t value) const { return value < maximum; }
  bool canDecrement(std::int64_t value) const { return value > minimum; }
  std::string label(std::int64_t value) const { return std::to_string(value) + unit; }

  static const CompanionSettingsStepper& framesPerSecond();
  static const CompanionSettingsStepper& bitrateMbps();
};

}  // namespace tandrel::app
