#include "ui/companion_card_frame.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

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

// Qt's raster engine blends 96 spans or more (a fill's rows, an outline's
// runs of one coverage) on a pool of threads it starts for the purpose and
// ends 30 s later. The card is drawn in bands small enough to stay on this
// thread: rows the corners cross in bands of a few rows, since a row there
// holds up to a dozen runs, the straight rows in longer ones. Away from the
// corners the rounded rectangle covers every pixel whole, so those rows are
// filled as rectangles.
void CompanionCardFrame::paintEvent(QPaintEvent* event) {
  if (!filled_) return;
  constexpr int kCornerBandRows = 6;
  constexpr int kStraightBandRows = 64;
  QPainter painter(this);
  const QBrush fill(CompanionTheme::color(CompanionThemeColor::cardFill, *this));
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  const QRect whole = rect();
  const int straightTop = whole.top() + kRadius;
  const int straightBottom = whole.bottom() - kRadius;  // inclusive
  for (const QRect& area : event->region()) {
    for (int top = area.top(); top <= area.bottom();) {
      const bool straight = top >= straightTop && top <= straightBottom;
      int bottom = top + (straight ? kStraightBandRows : kCornerBandRows) - 1;
      if (straight) bottom = std::min(bottom, straightBottom);
      else if (top < straightTop) bottom = std::min(bottom, straightTop - 1);
      bottom = std::min(bottom, area.bottom());
      const QRect band(area.left(), top, area.width(), bottom - top + 1);
      if (straight) {
        painter.fillRect(band, fill);
      } else {
        painter.save();
        painter.setClipRect(band);
        painter.drawRoundedRect(QRectF(whole), kRadius, kRadius);
        painter.restore();
      }
      top = bottom + 1;
    }
  }
}

}  // namespace tandrel::ui
