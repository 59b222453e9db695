#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

Rgba companionThemeColor(CompanionThemeColor color, CompanionAppearance appearance) {
  const bool dark = appearance == CompanionAppearance::dark;
  switch (color) {
    // 0.39, 0.51, 0.98 of 255, rounded.
    case CompanionThemeColor::tint: return {99, 130, 250, 255};
    case CompanionThemeColor::accent: return dark ? Rgba{108, 138, 251, 255} : Rgba{63, 95, 230, 255};
    case CompanionThemeColor::success: return dark ? Rgba{48, 209, 88, 255} : Rgba{40, 167, 69, 255};
    case CompanionThemeColor::warning: return dark ? Rgba{255, 159, 10, 255} : Rgba{230, 126, 0, 255};
    case CompanionThemeColor::cardFill: return dark ? Rgba{118, 118, 128, 61} : Rgba{118, 118, 128, 31};
    case CompanionThemeColor::onAccent: return {255, 255, 255, 255};
    case CompanionThemeColor::separator: return dark ? Rgba{255, 255, 255, 41} : Rgba{0, 0, 0, 33};
    case CompanionThemeColor::primaryText: return dark ? Rgba{255, 255, 255, 230} : Rgba{0, 0, 0, 217};
    case CompanionThemeColor::secondaryText: return dark ? Rgba{255, 255, 255, 140} : Rgba{0, 0, 0, 128};
    case CompanionThemeColor::tertiaryText: return dark ? Rgba{255, 255, 255, 64} : Rgba{0, 0, 0, 66};
  }
  return {};
}

CompanionAppearance appearanceForBackgroundLightness(double lightness) {
  // NaN compares false and counts as light, as no match does.
  return lightness < 0.5 ? CompanionAppearance::dark : CompanionAppearance::light;
}

}  // namespace tandrel::ui
