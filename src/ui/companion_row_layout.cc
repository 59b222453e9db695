/*
 * Installs a horizontal layout on the row, which owns it, and sets the row's size rules, so
 * callers only add widgets; the row must not have a layout yet.
 */
#include "ui/companion_row_layout.h"

#include <QHBoxLayout>
#include <QWidget>

namespace tandrel::ui {

QHBoxLayout* makeRowLayout(QWidget& row, int verticalPadding) {
  auto* layout = new QHBoxLayout(&row);
  layout->setContentsMargins(0, verticalPadding, 0, verticalPadding);
  layout->setSpacing(8);
  layout->setAlignment(Qt::AlignVCenter);
  row.setMinimumHeight(kRowMinimumHeight);
  row.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return layout;
}

}  // namespace tandrel::ui
