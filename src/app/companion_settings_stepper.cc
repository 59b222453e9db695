/*
 * Steps a value up or down within a range, stopping at its ends.
 */
#include "app/companion_settings_stepper.h"

#include <algorithm>

namespace tandrel::app {

std::int64_t CompanionSettingsStepper::incremented(std::int64_t value) const {
  if (value < minimum) return minimum;
  // Compares with maximum - step before adding, so the sum cannot pass the end: with a maximum of
  // 60 and step 5, 58 exceeds 55 and gives 60.
  return std::min(maximum, value > maximum - step ? maximum : value + step);
}

std::int64_t CompanionSettingsStepper::decremented(std::int64_t value) const {
  if (value > maximum) return maximum;
  return std::max(minimum, value < minimum + step ? minimum : value - step);
}

const CompanionSettingsStepper& CompanionSettingsStepper::framesPerSecond() {
  static const CompanionSettingsStepper stepper{5, 60, 5, " fps"};
  return stepper;
}

const CompanionSettingsStepper& CompanionSettingsStepper::bitrateMbps() {
  static const CompanionSettingsStepper stepper{1, 50, 1, " Mbit/s"};
  return stepper;
}

}  // namespace tandrel::app
