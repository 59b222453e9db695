/*
 * Shows a text with an optional mark before it. Both marks exist from the start, and set chooses
 * which one is visible, so a later change of tone needs no new widgets. Hiding the spinner also
 * stops its timer, through its hide event.
 */
#include "ui/companion_row_value.h"

#include <QHBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

CompanionRowValue::CompanionRowValue(const QString& text, std::optional<Tone> tone, QWidget* parent)
    : QWidget(parent),
      check_(new CompanionRowSymbol("checkmark.circle.fill", CompanionThemeColor::success, std::nullopt, this)),
      spinner_(new CompanionStatusIndicator(CompanionStatusTone::progress, this)),
      text_(new CompanionTextLabel(text, CompanionTextStyle::body, CompanionThemeColor::secondaryText, 16,
                                   CompanionTextLabel::Lines::elideRight, this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(check_, 0, Qt::AlignVCenter);
  layout->addWidget(spinner_, 0, Qt::AlignVCenter);
  layout->addWidget(text_, 0, Qt::AlignVCenter);
  text_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  combineForAccessibility(*this);
  set(text, tone);
}

void CompanionRowValue::set(const QString& text, std::optional<Tone> tone) {
  tone_ = tone;
  text_->setText(text);
  // The marks are hidden from screen readers and add nothing here, so the text alone has to convey
  // the state.
  setAccessibleName(text);
  // An empty optional equals neither tone, so nullopt hides both marks, and the text then starts
  // at the left edge.
  check_->setVisible(tone == Tone::success);
  spinner_->setVisible(tone == Tone::progress);
}

}  // namespace tandrel::ui
