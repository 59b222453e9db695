#include "ui/companion_card_frame.h"

#include <QPainter>

#include "ui/companion_accessibility.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {

// Cards, notices and step cards hold rows a screen reader reaches one by one.
CompanionCardFrame::CompanionCardFrame(QWidget* parent) : QWidget(parent) { markAsAccessibilityGroup(*this); }

void CompanionCardFrame::setFilled(bool filled) {
  filled_ = filled;
  update();
}

void CompanionCardFrame::paintEvent(QPaintEvent*) {
  if (!filled_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(CompanionTheme::color(CompanionThemeColor::cardFill, *this));
  painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

}  // namespace tandrel::ui
