/*
 * Measures and paints list rows made of a title and a chevron. Both sizeHint and paint first copy
 * the view's option and fill it from the index, then rely on the same padding constants. paint
 * takes its positions from titleRect and chevronRect, so a change to the constants moves the
 * drawing and the size hint together.
 */
#include "ui/companion_navigation_row_delegate.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

#include "ui/companion_row_layout.h"
#include "ui/companion_symbols.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {

namespace {
constexpr int kPadding = 12;
constexpr int kChevronWidth = 8;
constexpr int kChevronHeight = 13;
constexpr int kSpacing = 8;
}  // namespace

// The right side also gives up the chevron and the gap before it. A row 200 x 40 at the origin
// gives a title at x 12, 160 wide and 16 high.
QRect CompanionNavigationRowDelegate::titleRect(const QRect& row) {
  return row.adjusted(kPadding, kPadding, -(kPadding + kChevronWidth + kSpacing), -kPadding);
}

// QRect::right() is the last column inside the rectangle, hence the + 1. In a row 200 wide, 199 -
// 12 - 8 + 1 = 180, so the chevron covers columns 180 to 187 and leaves 12 free.
QRect CompanionNavigationRowDelegate::chevronRect(const QRect& row) {
  return {row.right() - kPadding - kChevronWidth + 1, row.center().y() - kChevronHeight / 2, kChevronWidth,
          kChevronHeight};
}

QSize CompanionNavigationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  const int textHeight = std::max(16, item.fontMetrics.height());
  // Adds back what titleRect takes away, so a row at its hinted width shows its title uncut: text
  // 100 wide needs 140. Text 16 high gives the minimum of 40, and 20 high gives 44.
  return {item.fontMetrics.horizontalAdvance(item.text) + 2 * kPadding + kChevronWidth + kSpacing,
          std::max(kRowMinimumHeight, textHeight + 2 * kPadding)};
}

void CompanionNavigationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  const QWidget* widget = item.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  // The style draws the row's background, hover and selection; the title
  // and chevron are ours.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, widget);
  const bool selected = item.state.testFlag(QStyle::State_Selected);
  const QPalette::ColorGroup group = item.state.testFlag(QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
  // The view uses one painter for many items, so the font and pen set here must not leak into the
  // next row.
  painter->save();
  painter->setFont(item.font);
  painter->setPen(item.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
  const QRect title = titleRect(item.rect);
  painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                    item.fontMetrics.elidedText(item.text, Qt::ElideRight, title.width()));
  // On a selected row the chevron takes the title's colour, to stand out from the highlight in the
  // same way.
  const QColor chevron = selected ? item.palette.color(group, QPalette::HighlightedText)
                                  : CompanionTheme::color(CompanionThemeColor::secondaryText, item.palette);
  const QRect where = chevronRect(item.rect);
  const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
  painter->drawPixmap(where, companionSymbolPixmap("chevron.right", where.size(), chevron, ratio));
  painter->restore();
}

}  // namespace tandrel::ui
