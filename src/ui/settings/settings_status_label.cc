/*
 * Cuts a text into parts at the allowed positions, packs the parts into lines from left to right
 * and paints those lines. parts() feeds linesFor(), which heightForWidth() and paintEvent() both
 * call with the width inside the margins, so the height asked for matches what is drawn. No lines
 * are stored: they are worked out again from the current text, font and break points.
 */
#include "ui/settings/settings_status_label.h"

#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>

#include "ui/companion_theme.h"

namespace tandrel::ui {

namespace {
// Blanks at a line's end take no room: the line is measured without them.
int inkWidth(const QFontMetrics& metrics, const QString& line) {
  qsizetype end = line.size();
  while (end > 0 && line.at(end - 1).isSpace()) --end;
  return metrics.horizontalAdvance(line.first(end));
}

// Where a normal label may start a new line.
QList<int> wordBreaks(const QString& text) {
  QList<int> breaks;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
  // toNextBoundary() gives -1 once past the end, which stops the loop. The end of the text is a
  // boundary as well and lands in the list; parts() skips it.
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
    breaks.push_back(static_cast<int>(at));
  }
  return breaks;
}
}  // namespace

SettingsStatusLabel::SettingsStatusLabel(CompanionTextStyle style, CompanionThemeColor color, QWidget* parent)
    : CompanionTextLabel({}, style, color, 0, Lines::wrap, parent) {}

void SettingsStatusLabel::setBreakPoints(QList<int> breaks) {
  // Sorted and without duplicates, so parts() can walk the list once and the same positions in
  // another order count as no change: {9, 4, 9} is kept as {4, 9}.
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  if (breaks == breaks_) return;
  breaks_ = std::move(breaks);
  // New break points can change the height needed at the same width, so the layout has to ask
  // again; a repaint alone would keep the old height.
  updateGeometry();
  update();
}

QStringList SettingsStatusLabel::parts() const {
  const QString whole = text();
  const QList<int> breaks = breaks_.isEmpty() ? wordBreaks(whole) : breaks_;
  QStringList parts;
  int start = 0;
  for (const int at : breaks) {
    // Skips positions that would give an empty part. For "ab cd" with breaks {0, 3, 5}, 0 and 5
    // are skipped and the parts are "ab " and "cd".
    if (at <= start || at >= whole.size()) continue;
    parts.push_back(whole.mid(start, at - start));
    start = at;
  }
  parts.push_back(whole.mid(start));
  return parts;
}

// As many parts on each line as fit; a part wider than the line stays
// whole on a line of its own.
QStringList SettingsStatusLabel::linesFor(int textWidth) const {
  const QFontMetrics metrics = fontMetrics();
  QStringList lines;
  for (const QString& part : parts()) {
    // Blanks between two parts count as soon as the second joins the line. The first part opens a
    // line whatever its width, so even an empty text gives one line.
    if (!lines.isEmpty() && inkWidth(metrics, lines.back() + part) <= textWidth) {
      lines.back() += part;
    } else {
      lines.push_back(part);
    }
  }
  return lines;
}

int SettingsStatusLabel::textHeight(int lineCount) const {
  const QFontMetrics metrics = fontMetrics();
  // Line spacing counts between lines only: with a height of 16 and a spacing of 18, three lines
  // take 16 + 2 * 18 = 52.
  return metrics.height() + (std::max(lineCount, 1) - 1) * metrics.lineSpacing();
}

int SettingsStatusLabel::hintHeight(int lineCount) const {
  const QMargins margins = contentsMargins();
  return std::max(minimumHeight(), textHeight(lineCount) + margins.top() + margins.bottom());
}

QSize SettingsStatusLabel::minimumSizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  int widest = 0;
  // The widest single part sets the minimum, since a part cannot be broken further.
  for (const QString& part : parts()) widest = std::max(widest, inkWidth(metrics, part));
  const QMargins margins = contentsMargins();
  return {widest + margins.left() + margins.right(), hintHeight(1)};
}

QSize SettingsStatusLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  return {inkWidth(fontMetrics(), text()) + margins.left() + margins.right(), hintHeight(1)};
}

int SettingsStatusLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  return hintHeight(static_cast<int>(linesFor(width - margins.left() - margins.right()).size()));
}

void SettingsStatusLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(CompanionTheme::color(colorToken(), *this));
  const QRect area = contentsRect();
  const QStringList lines = linesFor(area.width());
  constexpr int kLineFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  if (lines.size() == 1) {
    painter.drawText(area, kLineFlags, lines.front());
    return;
  }
  // The lines as one block, centred as a single line would be.
  const QFontMetrics metrics = fontMetrics();
  // In an area 60 high, a block of 52 starts (60 - 52) / 2 = 4 below the top.
  int top = area.top() + (area.height() - textHeight(static_cast<int>(lines.size()))) / 2;
  for (const QString& line : lines) {
    painter.drawText(QRect(area.left(), top, area.width(), metrics.height()), kLineFlags, line);
    top += metrics.lineSpacing();
  }
}

}  // namespace tandrel::ui
