/*
 * Turns the theme's tokens and text styles into Qt colours, fonts and palettes. The appearance is
 * not stored anywhere: each colour lookup works it out from the lightness of the palette's Window
 * colour and then picks the token's value for it. Changing Window in a palette can therefore
 * switch every token colour drawn with that palette, not just the background.
 */
#include "ui/companion_theme.h"

#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace tandrel::ui {

CompanionAppearance CompanionTheme::appearance(const QPalette& palette) {
  return appearanceForBackgroundLightness(palette.color(QPalette::Window).lightnessF());
}

QColor CompanionTheme::color(CompanionThemeColor token, const QPalette& palette) {
  const Rgba rgba = companionThemeColor(token, appearance(palette));
  return QColor(rgba.red, rgba.green, rgba.blue, rgba.alpha);
}

QColor CompanionTheme::color(CompanionThemeColor token, const QWidget& widget) {
  return color(token, widget.palette());
}

QFont CompanionTheme::font(CompanionTextStyle style) {
  const FontDescription description = fontDescription(style);
  QFont font(QString::fromStdString(description.family));
  // Pixels, not points, so the text size does not vary with the screen's logical DPI.
  font.setPixelSize(description.pixelSize);
  // The hint matters when the named family is not installed: the substitute is then sought among
  // fonts of the same kind.
  font.setStyleHint(description.family == kMonospacedFamily ? QFont::Monospace : QFont::SansSerif);
  switch (description.weight) {
    case FontWeight::regular: font.setWeight(QFont::Normal); break;
    case FontWeight::semibold: font.setWeight(QFont::DemiBold); break;
    case FontWeight::bold: font.setWeight(QFont::Bold); break;
  }
  return font;
}

QPalette CompanionTheme::palette(CompanionAppearance appearance) {
  QPalette light;
  // create returns null when the style is unavailable, and the default palette then stands. The
  // caller owns the style, and its palette is copied out before the delete.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) {
    light = fusion->standardPalette();
    delete fusion;
  }
  if (appearance == CompanionAppearance::light) return light;
  // Starting from the light palette means a role not set below, such as Highlight, keeps its light
  // value.
  QPalette dark = light;
  const QColor window(36, 36, 38), base(28, 28, 30), text(235, 235, 240), button(58, 58, 60);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    dark.setColor(group, QPalette::Window, window);
    dark.setColor(group, QPalette::WindowText, text);
    dark.setColor(group, QPalette::Base, base);
    dark.setColor(group, QPalette::AlternateBase, window);
    dark.setColor(group, QPalette::Text, text);
    dark.setColor(group, QPalette::Button, button);
    dark.setColor(group, QPalette::ButtonText, text);
    dark.setColor(group, QPalette::Light, QColor(80, 80, 84));
    dark.setColor(group, QPalette::Midlight, QColor(70, 70, 74));
    dark.setColor(group, QPalette::Mid, QColor(48, 48, 50));
    dark.setColor(group, QPalette::Dark, QColor(20, 20, 22));
    dark.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
  }
  // Disabled is a separate group that the loop leaves alone; it gets the same window and button
  // colours with dimmer text.
  dark.setColor(QPalette::Disabled, QPalette::Window, window);
  dark.setColor(QPalette::Disabled, QPalette::Button, button);
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 125));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 125));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 125));
  return dark;
}

}  // namespace tandrel::ui
