#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ui_rig/accessible_elements.h"

namespace tandrel::testing {

// The six digits of the first showing element named like a pairing code
// ("1 2 3 4 5 6" for a screen reader); empty when none shows.
std::string shownPairingCode(const std::vector<AccessibleElement>& elements);

// A real click on the app's "New code" on `display`, found over the AT-SPI
// bus of `busAddress`; the code that then shows, other than `previous`, or
// empty when none did within `limit`.
std::string clickForNewPairingCode(const std::string& busAddress, const std::string& display,
                                   const std::string& previous = "",
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tandrel::testing
