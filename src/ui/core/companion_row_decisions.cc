#include "ui/core/companion_row_decisions.h"

#include <algorithm>
#include <cctype>

namespace tandrel::ui {

std::string deviceRowSymbolName(std::string_view deviceName) {
  // ASCII folding is enough: the model word is ASCII, and bytes of other
  // characters never fold onto ASCII letters in UTF-8.
  constexpr std::string_view kWord = "iphone";
  const auto found = std::search(deviceName.begin(), deviceName.end(), kWord.begin(), kWord.end(),
                                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return found != deviceName.end() ? "iphone" : "ipad";
}

PermissionRowTrailing permissionRowTrailing(std::string_view title, bool isGranted, bool isProminent) {
  if (isGranted) return {PermissionRowTrailing::Kind::grantedValue, "Granted", {}, false};
  return {PermissionRowTrailing::Kind::allowButton, "Allow\u2026", "Allow " + std::string(title), isProminent};
}

CompanionActionRowButtonStyle::TintedLabel CompanionActionRowButtonStyle::tintedLabel(bool isEnabled, bool isPressed) {
  if (!isEnabled) return {CompanionThemeColor::tertiaryText, 1.0};
  return {CompanionThemeColor::accent, isPressed ? 0.75 : 1.0};
}

}  // namespace tandrel::ui
