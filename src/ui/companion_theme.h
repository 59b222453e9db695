#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

#include "ui/core/companion_text_style.h"
#include "ui/core/companion_theme_colors.h"

class QWidget;

namespace tandrel::ui {

// Colours and fonts of every window. Colours are looked up when drawn, from
// the widget's palette, so a palette change (light to dark) reaches every
// widget without rebuilding it.
class CompanionTheme {
 public:
  static CompanionAppearance appearance(const QPalette& palette);
  static QColor color(CompanionThemeColor token, const QPalette& palette);
  static QColor color(CompanionThemeColor token, const QWidget& widget);
  static QFont font(CompanionTextStyle style);
  // The fixed palettes of the two appearances (Fusion's light one and a
  // dark one of ours), for reproducible windows in tests and the gallery.
  static QPalette palette(CompanionAppearance appearance);
};

}  // namespace tandrel::ui
