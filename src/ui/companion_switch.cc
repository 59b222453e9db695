/*
 * Paints an on/off control on top of QAbstractButton, which supplies clicking, keys and the
 * checked state. paintEvent reads that state afresh on each repaint, so there is nothing here to
 * keep in step with it.
 */
#include "ui/companion_switch.h"

#include <QPainter>

#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionSwitch::CompanionSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize CompanionSwitch::sizeHint() const { return {36, 20}; }

void CompanionSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = track.height() / 2;
  QColor fill = isChecked() ? CompanionTheme::color(CompanionThemeColor::tint, *this)
                            : CompanionTheme::color(CompanionThemeColor::tertiaryText, *this);
  // Halves the colour's own alpha instead of setting a fixed one, so a translucent token still
  // gets fainter when disabled.
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, radius, radius);
  const qreal knob = track.height() - 4;
  // At the 36 by 20 hint the track is 19 high and the knob 15 wide: x is 2.5 when off and 35.5 - 2
  // - 15 = 18.5 when on.
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(isDown() ? QColor(235, 235, 235) : QColor(255, 255, 255));
  painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(CompanionTheme::color(CompanionThemeColor::accent, *this), 1.5));
    painter.drawRoundedRect(track, radius, radius);
  }
}

}  // namespace tandrel::ui
