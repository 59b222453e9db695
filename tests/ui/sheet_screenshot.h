#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <string>

#include "ui/core/companion_theme_colors.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/shown_widget.h"

namespace tandrel::testing {

inline QRgb tokenRgb(ui::CompanionThemeColor color, ui::CompanionAppearance appearance) {
  const ui::Rgba rgba = ui::companionThemeColor(color, appearance);
  return qRgb(rgba.red, rgba.green, rgba.blue);
}

// What the X server shows of each visible named widget of `sheet` is what
// the widget draws by itself (grab() paints it over its parent's
// background, as the screen does). Returns how many were compared.
inline int expectNamedWidgetsShowAsTheyDraw(QWidget& sheet, const QImage& screen, const std::string& reference) {
  int compared = 0;
  for (QWidget* widget : sheet.findChildren<QWidget*>()) {
    if (widget->objectName().isEmpty() || !widget->isVisible()) continue;
    const std::string name = widget->objectName().toStdString();
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        regionMatches(reference + "-" + name, screen.copy(screenRect(*widget)), grabImage(*widget), 16, 0.002));
    ++compared;
  }
  return compared;
}

// The whole sheet as shown equals its committed reference.
inline ::testing::AssertionResult sheetMatchesReference(const QWidget& sheet, const QImage& screen,
                                                        const std::string& reference) {
  const QImage shown = screen.copy(screenRect(sheet));
  return matchesReference(reference, shown);
}

}  // namespace tandrel::testing
