/*
 * Draws a text link on a bare abstract button, which supplies the click handling while the size
 * and the look come from here.
 */
#include "ui/companion_link_button.h"

#include <QPainter>

#include "ui/companion_accessibility.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionLinkButton::CompanionLinkButton(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  // Before anything announces the widget, which fixes its role.
  markAsAccessibilityLink(*this);
  setText(label);
  setAccessibleName(label);
  setFont(CompanionTheme::font(CompanionTextStyle::subheadline));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Tab can reach the link, but a click does not move the focus to it.
  setFocusPolicy(Qt::TabFocus);
}

// Measures with the widget's font, the same one paintEvent draws with. A label 80 wide in a font
// 12 high gives 81 x 14; with a font 17 high it gives 81 x 17.
QSize CompanionLinkButton::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + 1, std::max(14, fontMetrics().height())};
}

void CompanionLinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(isDown() ? 0.75 : 1.0);
  painter.setPen(CompanionTheme::color(CompanionThemeColor::accent, *this));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

}  // namespace tandrel::ui
