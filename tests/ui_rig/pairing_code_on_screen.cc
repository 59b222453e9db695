/*
 * Reads the pairing code from the app's accessibility tree, and replaces it by a real mouse click
 * on "New code". The tree is read afresh at each poll, first until the button can be clicked, then
 * until a different code shows.
 */
#include "ui_rig/pairing_code_on_screen.h"

#include <algorithm>
#include <optional>

#include "support/polling.h"
#include "ui_rig/screen_capture.h"

namespace tandrel::testing {

// Spaces are dropped before the check, so "1 2 3 4 5 6" gives "123456".
std::string shownPairingCode(const std::vector<AccessibleElement>& elements) {
  for (const auto& element : elements) {
    std::string digits = element.name;
    std::erase(digits, ' ');
    const bool sixDigits =
        digits.size() == 6 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (element.showing && sixDigits) return digits;
  }
  return "";
}

std::string clickForNewPairingCode(const std::string& busAddress, const std::string& display,
                                   const std::string& previous, std::chrono::milliseconds limit) {
  std::optional<AccessibleElement> newCode;
  if (!eventually(
          [&] {
            newCode = findAccessible(accessibleElements(busAddress, kCompanionApplicationName, std::chrono::seconds(5)),
                                     "push button", "New code");
            return newCode && newCode->showing && newCode->enabled;
          },
          limit) ||
      !clickAt(display, newCode->centre())) {
    return "";
  }
  std::string code;
  eventually(
      [&] {
        code = shownPairingCode(accessibleElements(busAddress, kCompanionApplicationName, std::chrono::seconds(5)));
        return !code.empty() && code != previous;
      },
      limit);
  // After a timeout code holds the last reading, which may still be the previous one, so it is
  // compared again.
  return code != previous ? code : "";
}

}  // namespace tandrel::testing
