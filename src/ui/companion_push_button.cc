/*
 * Paints in one of two ways: the ordinary button through QPushButton, or, when prominent, a fill
 * and title drawn here without the style.
 */
#include "ui/companion_push_button.h"

#include <QPainter>

#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionPushButton::CompanionPushButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
  setFont(CompanionTheme::font(CompanionTextStyle::body));
}

void CompanionPushButton::setProminent(bool prominent) {
  prominent_ = prominent;
  // Mirrors the flag as a dynamic property, so it can be read by name through QObject.
  setProperty("prominent", prominent);
  update();
}

void CompanionPushButton::paintEvent(QPaintEvent* event) {
  if (!prominent_) {
    QPushButton::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = CompanionTheme::color(CompanionThemeColor::tint, *this);
  // A factor of 115 divides the colour's brightness by 1.15, so 230 becomes 200.
  if (isDown()) fill = fill.darker(115);
  if (!isEnabled()) fill.setAlphaF(0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  // The inset of 1 on each side makes a 100 x 30 button's fill 98 x 28.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
  painter.setPen(CompanionTheme::color(CompanionThemeColor::onAccent, *this));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace tandrel::ui
