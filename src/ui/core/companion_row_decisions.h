#pragma once

#include <string>
#include <string_view>

#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

// "iphone" when the name contains iPhone in any letter case, else "ipad".
std::string deviceRowSymbolName(std::string_view deviceName);

// What a permission row shows after its title.
struct PermissionRowTrailing {
  enum class Kind { grantedValue, allowButton };
  Kind kind = Kind::allowButton;
  std::string text;            // "Granted" or "Allow…"
  std::string accessibleName;  // the button's label; empty for the value
  bool prominent = false;      // only for the button
  bool operator==(const PermissionRowTrailing&) const = default;
};

PermissionRowTrailing permissionRowTrailing(std::string_view title, bool isGranted, bool isProminent);

// How an action row's whole label (symbol and title) is coloured: accent
// while enabled, faint while disabled, at 75 % while pressed.
struct CompanionActionRowButtonStyle {
  struct TintedLabel {
    CompanionThemeColor color = CompanionThemeColor::accent;
    double opacity = 1.0;
    bool operator==(const TintedLabel&) const = default;
  };
  static TintedLabel tintedLabel(bool isEnabled, bool isPressed);
};

}  // namespace tandrel::ui
