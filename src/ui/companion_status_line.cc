/*
 * Pairs a tone indicator with an eliding title and sends each change through set(), which the
 * constructor calls too, so one call updates the dot's tone, the text and the accessible name.
 */
#include "ui/companion_status_line.h"

#include <QHBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

CompanionStatusLine::CompanionStatusLine(CompanionStatusTone tone, const QString& title, QWidget* parent)
    : QWidget(parent),
      indicator_(new CompanionStatusIndicator(tone, this)),
      title_(new CompanionTextLabel(title, CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14,
                                    CompanionTextLabel::Lines::elideRight, this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(indicator_, 0, Qt::AlignVCenter);
  layout->addWidget(title_, 1, Qt::AlignVCenter);
  combineForAccessibility(*this);
  set(tone, title);
}

void CompanionStatusLine::set(CompanionStatusTone tone, const QString& title) {
  indicator_->setTone(tone);
  title_->setText(title);
  // setText changes the label alone; the row's own accessible name is separate and would keep the
  // previous title without this.
  setAccessibleName(title);
}

}  // namespace tandrel::ui
