#pragma once

#include <cstdint>
#include <optional>

namespace tandrel::capture {

// Keeps displays awake while they are captured and wakes a sleeping one.
// Any thread.
class DisplayPower {
 public:
  virtual ~DisplayPower() = default;

  // Keeps the display from idling to sleep; the identifier to release it,
  // none when the system refused.
  virtual std::optional<std::uint32_t> createSleepAssertion() = 0;
  virtual void releaseSleepAssertion(std::uint32_t assertionID) = 0;

  // Whether the display sleeps; none: the main display.
  virtual bool isDisplayAsleep(std::optional<std::uint32_t> displayID) = 0;

  // Declares user activity so the display wakes. `assertionID` (0: none) is
  // renewed or filled in when the system keeps one.
  virtual void declareUserActivity(std::uint32_t& assertionID) = 0;
  virtual void releaseUserActivity(std::uint32_t assertionID) = 0;
};

}  // namespace tandrel::capture
