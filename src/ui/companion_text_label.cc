#include "ui/companion_text_label.h"

#include <QPainter>

#include <algorithm>

#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionTextLabel::CompanionTextLabel(const QString& text, CompanionTextStyle style, CompanionThemeColor color,
                                       int minimumHeight, Lines lines, QWidget* parent)
    : QLabel(parent), style_(style), color_(color), minimumHeight_(minimumHeight), lines_(lines) {
  setTextFormat(Qt::PlainText);
  setFont(CompanionTheme::font(style));
  setWordWrap(lines == Lines::wrap);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setMinimumHeight(minimumHeight);
  if (lines != Lines::wrap) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setText(text);
}

void CompanionTextLabel::setTextStyle(CompanionTextStyle style) {
  style_ = style;
  setFont(CompanionTheme::font(style));
}

void CompanionTextLabel::setColorToken(CompanionThemeColor color) {
  color_ = color;
  update();
}

QString CompanionTextLabel::shownText() const {
  if (lines_ == Lines::wrap) return text();
  const Qt::TextElideMode mode = lines_ == Lines::elideMiddle ? Qt::ElideMiddle : Qt::ElideRight;
  return fontMetrics().elidedText(text(), mode, contentsRect().width());
}

QSize CompanionTextLabel::minimumSizeHint() const {
  if (lines_ == Lines::wrap) return QLabel::minimumSizeHint().expandedTo(QSize(0, minimumHeight_));
  return {0, std::max(minimumHeight_, fontMetrics().height())};
}

QSize CompanionTextLabel::sizeHint() const {
  if (lines_ == Lines::wrap) return QLabel::sizeHint().expandedTo(QSize(0, minimumHeight_));
  const QMargins margins = contentsMargins();
  return {fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right(),
          std::max(minimumHeight_, fontMetrics().height())};
}

void CompanionTextLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(CompanionTheme::color(color_, *this));
  const int flags = static_cast<int>(alignment()) | (lines_ == Lines::wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
  painter.drawText(contentsRect(), flags, shownText());
}

}  // namespace tandrel::ui
