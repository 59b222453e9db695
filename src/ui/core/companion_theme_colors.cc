#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

Rgba companionThemeColor(CompanionThemeColor color, CompanionAppearance appearance) {
  const bool dark = appearance == CompanionAppearance::dark;
  switch (color) {
    // 0.39, 0.51, 0.98 of 255, rounded.
    case CompanionThemeColor::tint: return {99, 130, 250, 255};
    case CompanionThemeColor::accent: return dark ? Rgba{108, 138, 251, 255} : Rgba{63, 95, 230, 255};
    // Our stand-ins are dark enough on the light window and cards for a
    // symbol (3:1), and the warning colour for a caption's text (4.5:1).
    case CompanionThemeColor::success: return dark ? Rgba{48, 209, 88, 255} : Rgba{30, 130, 56, 255};
    case CompanionThemeColor::warning: return dark ? Rgba{255, 159, 10, 255} : Rgba{166, 80, 0, 255};
    case CompanionThemeColor::cardFill: return dark ? Rgba{118, 118, 128, 61} : Rgba{118, 118, 128, 31};
    case CompanionThemeColor::onAccent: return {255, 255, 255, 255};
    // On a dark button face the light red would all but vanish (1.6:1).
    case CompanionThemeColor::destructive: return dark ? Rgba{255, 176, 168, 255} : Rgba{215, 31, 31, 255};
    case CompanionThemeColor::separator: return dark ? Rgba{255, 255, 255, 41} : Rgba{0, 0, 0, 33};
    case CompanionThemeColor::primaryText: return dark ? Rgba{255, 255, 255, 230} : Rgba{0, 0, 0, 217};
    // Secondary text reaches 4.5:1 on the window, a card and a neutral fill
    // on a card, even where small glyphs have no fully covered pixel; the
    // faintest style still 3:1 on the window and a card, as a status dot
    // needs.
    case CompanionThemeColor::secondaryText: return dark ? Rgba{255, 255, 255, 155} : Rgba{0, 0, 0, 160};
    case CompanionThemeColor::tertiaryText: return dark ? Rgba{255, 255, 255, 97} : Rgba{0, 0, 0, 113};
  }
  return {};
}

CompanionAppearance appearanceForBackgroundLightness(double lightness) {
  // NaN compares false and counts as light, as no match does.
  return lightness < 0.5 ? CompanionAppearance::dark : CompanionAppearance::light;
}

}  // namespace tandrel::ui
