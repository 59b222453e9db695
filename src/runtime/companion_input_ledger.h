#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/companion_input_messages.h"

namespace tandrel::runtime {

// One button to release at a position.
struct CompanionPointerRelease {
  protocol::CompanionPointerButton button = protocol::CompanionPointerButton::left;
  double x = 0;
  double y = 0;
  bool operator==(const CompanionPointerRelease&) const = default;
};

// What a device holds pressed, from the events as they were applied.
struct CompanionInputLedger {
  struct Drained {
    std::vector<CompanionPointerRelease> pointerReleases;  // reverse press order
    std::vector<std::uint16_t> keyCodes;                   // reverse press order
  };

  std::vector<protocol::CompanionPointerButton> pressedButtons;  // press order, each once
  std::vector<std::uint16_t> pressedKeyCodes;                    // press order, each once
  std::optional<std::pair<double, double>> lastPointerPosition;

  void record(const protocol::CompanionInputEvent& applied);
  // Everything to release; the ledger is empty afterwards. Buttons are
  // released only where the pointer was last seen.
  Drained drain();
};

// Counts clicks from presses of the same button close in time and place;
// keeps only the last press.
struct CompanionPointerClickTracker {
  struct Press {
    protocol::CompanionPointerButton button = protocol::CompanionPointerButton::left;
    double timestamp = 0;  // seconds of uptime
    double x = 0;
    double y = 0;
    std::int64_t count = 1;
  };

  static constexpr double kRadius = 4;  // points, on each axis

  std::optional<Press> lastPress;

  // 1 for every event that is not a pointer button with button, isDown, x
  // and y; presses update the tracker, releases repeat their press's count.
  std::int64_t clickCount(const protocol::CompanionInputEvent& event, double now, double interval);
};

}  // namespace tandrel::runtime
