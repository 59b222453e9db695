#pragma once

#include <cstdint>

namespace tandrel::ui {

enum class CompanionAppearance { light, dark };

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// The theme's colour tokens. The platform colours (success, warning, the
// destructive red, card fill, separator and the dimmed text styles) are
// fixed values of our own, one per appearance, since the desktop has no
// such named colours; each text colour reaches 4.5:1 on what it is drawn
// on, each symbol colour 3:1. Tint and accent are the look's own values.
enum class CompanionThemeColor {
  tint,
  accent,
  success,
  warning,
  cardFill,
  onAccent,
  destructive,
  separator,
  primaryText,
  secondaryText,
  tertiaryText,
};

Rgba companionThemeColor(CompanionThemeColor color, CompanionAppearance appearance);

// Dark when the window background is darker than mid-grey (HSL lightness
// below one half); the palette is all the desktop tells us.
CompanionAppearance appearanceForBackgroundLightness(double lightness);

}  // namespace tandrel::ui
