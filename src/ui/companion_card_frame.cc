#include "ui/companion_card_frame.h"

#include <QPaintEvent>
#include <QPainter>

#include "ui/companion_accessibility.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {
namespace {

constexpr int kRadius = 12;

}  // namespace

// Cards, notices and step cards hold rows a screen reader reaches one by one.
CompanionCardFrame::CompanionCardFrame(QWidget* parent) : QWidget(parent) { markAsAccessibilityGroup(*this); }

void CompanionCardFrame::setFilled(bool filled) {
  filled_ = filled;
  update();
}

void CompanionCardFrame::paintEvent(QPaintEvent* event) {
  if (!filled_) return;
  QPainter painter(this);
  const QBrush fill(CompanionTheme::color(CompanionThemeColor::cardFill, *this));
  // Away from the corners the rounded rectangle covers every pixel whole: a
  // repaint there (a line of text changing inside the card) fills its
  // rectangles instead of tracing the outline.
  const QRegion whole = QRegion(rect().adjusted(kRadius, 0, -kRadius, 0)) + rect().adjusted(0, kRadius, 0, -kRadius);
  if ((event->region() - whole).isEmpty()) {
    for (const QRect& area : event->region()) painter.fillRect(area, fill);
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

}  // namespace tandrel::ui
