/*
 * Measures, elides and draws a label's text itself, with QLabel holding the text, font and
 * selection. For one-line labels sizeHint and shownText both measure through textAdvance, which
 * remembers its last answer. paintEvent draws shownText, or hands over to paintWithSelection when
 * something is selected. text() stays the full string whatever is drawn, so a wider label shows
 * more again.
 */
#include "ui/companion_text_label.h"

#include <QPainter>
#include <QTextLayout>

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
  // Ignored lets a layout make the label narrower than its text, where eliding takes over. It also
  // means the hinted width is not asked for, so an owner that wants it must set another policy.
  if (lines != Lines::wrap) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setText(text);
}

void CompanionTextLabel::setTextStyle(CompanionTextStyle style) {
  style_ = style;
  setFont(CompanionTheme::font(style));
}

void CompanionTextLabel::setColorToken(CompanionThemeColor color) {
  color_ = color;
  // QLabel knows nothing of the token, so the repaint has to be asked for here.
  update();
}

int CompanionTextLabel::textAdvance() const {
  // Checked on each read because QLabel::setText is not virtual, so a text change cannot be caught
  // here to drop the old width.
  if (!advance_ || advance_->text != text() || advance_->font != font()) {
    advance_ = Advance{text(), font(), fontMetrics().horizontalAdvance(text())};
  }
  return advance_->width;
}

QString CompanionTextLabel::shownText() const {
  if (lines_ == Lines::wrap) return text();
  // Text that fits is drawn whole, without shaping it again to elide it.
  if (textAdvance() <= contentsRect().width()) return text();
  const Qt::TextElideMode mode = lines_ == Lines::elideMiddle ? Qt::ElideMiddle : Qt::ElideRight;
  return fontMetrics().elidedText(text(), mode, contentsRect().width());
}

QSize CompanionTextLabel::minimumSizeHint() const {
  if (lines_ == Lines::wrap) return QLabel::minimumSizeHint().expandedTo(QSize(0, minimumHeight_));
  // Width 0 lets the window shrink past the text. A minimumHeight of 14 with a font 17 high gives
  // 17, so glyphs are not cut.
  return {0, std::max(minimumHeight_, fontMetrics().height())};
}

QSize CompanionTextLabel::sizeHint() const {
  if (lines_ == Lines::wrap) return QLabel::sizeHint().expandedTo(QSize(0, minimumHeight_));
  // shownText compares the text with contentsRect, which excludes the margins. Without adding them
  // here, a label given exactly its hint would elide.
  const QMargins margins = contentsMargins();
  return {textAdvance() + margins.left() + margins.right(),
          std::max(minimumHeight_, fontMetrics().height())};
}

void CompanionTextLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(CompanionTheme::color(color_, *this));
  if (hasSelectedText()) {
    paintWithSelection(painter);
    return;
  }
  const int flags = static_cast<int>(alignment()) | (lines_ == Lines::wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
  painter.drawText(contentsRect(), flags, shownText());
}

// The same lines drawText makes, laid out by hand so the selected range
// can be drawn in the palette's highlight.
void CompanionTextLabel::paintWithSelection(QPainter& painter) {
  const QString shown = shownText();
  const QRect area = contentsRect();
  QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
  option.setWrapMode(lines_ == Lines::wrap ? QTextOption::WordWrap : QTextOption::NoWrap);
  QTextLayout layout(shown, font(), this);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal height = 0;
  // setLineWidth decides how much text a line takes, so it must come before the next createLine.
  // The heights are summed for the vertical placement below.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(area.width());
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();

  QTextLayout::FormatRange selection;
  // The selection counts in the full text, but the elided form may be shorter. Selecting 8
  // characters from 10 when 12 are shown gives start 10 and length 2.
  selection.start = std::min(selectionStart(), static_cast<int>(shown.size()));
  selection.length = std::min(static_cast<int>(selectedText().size()), static_cast<int>(shown.size()) - selection.start);
  selection.format.setBackground(palette().brush(QPalette::Highlight));
  selection.format.setForeground(palette().brush(QPalette::HighlightedText));
  qreal top = area.top();
  if (alignment() & Qt::AlignVCenter) top += (area.height() - height) / 2;
  if (alignment() & Qt::AlignBottom) top += area.height() - height;
  layout.draw(&painter, QPointF(area.left(), top), {selection});
}

}  // namespace tandrel::ui
