#include "ui/companion_card_frame.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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
// filled as rectangles. Bands are counted in device rows and end on whole
// ones: at a fractional scale a band ending inside a device row leaves that
// row to two partial fills of the translucent fill, a faint line across the
// card. The rows of the update region's rectangles are painted once each, at
// the card's full width (the region clips what lies outside it).
void CompanionCardFrame::paintEvent(QPaintEvent* event) {
  if (!filled_) return;
  constexpr int kCornerBandRows = 6;
  constexpr int kStraightBandRows = 64;
  QPainter painter(this);
  const QBrush fill(CompanionTheme::color(CompanionThemeColor::cardFill, *this));
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  const QTransform toDevice = painter.deviceTransform();
  const qreal scale = toDevice.m22();
  const qreal offset = toDevice.dy();
  const auto deviceY = [&](qreal y) { return y * scale + offset; };
  const auto logicalY = [&](int row) { return (row - offset) / scale; };
  const QRectF whole(rect());
  const int straightTop = static_cast<int>(std::ceil(deviceY(kRadius)));
  const int straightEnd = static_cast<int>(std::floor(deviceY(height() - kRadius)));  // exclusive

  std::vector<std::pair<int, int>> spans;  // [first, end) device rows
  for (const QRect& area : event->region()) {
    spans.emplace_back(static_cast<int>(std::floor(deviceY(area.top()))),
                       static_cast<int>(std::ceil(deviceY(area.top() + area.height()))));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int, int>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  for (const auto& [first, end] : merged) {
    for (int top = first; top < end;) {
      const bool straight = top >= straightTop && top < straightEnd;
      int bottom = top + (straight ? kStraightBandRows : kCornerBandRows);
      if (straight) bottom = std::min(bottom, straightEnd);
      else if (top < straightTop) bottom = std::min(bottom, straightTop);
      bottom = std::min(bottom, end);
      const QRectF band(whole.left(), logicalY(top), whole.width(), logicalY(bottom) - logicalY(top));
      if (straight) {
        painter.fillRect(band, fill);
      } else {
        painter.save();
        painter.setClipRect(band);
        painter.drawRoundedRect(whole, kRadius, kRadius);
        painter.restore();
      }
      top = bottom;
    }
  }
}

}  // namespace tandrel::ui
