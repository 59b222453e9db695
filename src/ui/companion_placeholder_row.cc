/*
 * Shows a wrapping text where rows would be. With 12 above and below, a text 16 high fills the
 * minimum of 40 exactly, and a taller one makes the row grow.
 */
#include "ui/companion_placeholder_row.h"

#include <QVBoxLayout>

#include "ui/companion_row_layout.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

CompanionPlaceholderRow::CompanionPlaceholderRow(const QString& text, QWidget* parent)
    : QWidget(parent),
      text_(new CompanionTextLabel(text, CompanionTextStyle::body, CompanionThemeColor::secondaryText, 16,
                                   CompanionTextLabel::Lines::wrap, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 12, 0, 12);
  layout->addWidget(text_);
  setMinimumHeight(kRowMinimumHeight);
}

}  // namespace tandrel::ui
