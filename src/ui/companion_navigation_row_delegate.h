#pragma once

#include <QStyledItemDelegate>

namespace tandrel::ui {

// Draws a list's items as rows that open a page: the row padding of the
// card rows (12 around the title, at least 40 high) and a chevron at the
// trailing edge.
class CompanionNavigationRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Where the title and the chevron go in a row's rectangle.
  static QRect titleRect(const QRect& row);
  static QRect chevronRect(const QRect& row);
};

}  // namespace tandrel::ui
