/*
 * Builds a title and a switch in one of three arrangements and reports the user's flips. The
 * switch itself holds the on/off value, so isOn and setOn go straight to it and no copy can drift.
 * Its clicked signal leads to onChange_.
 */
#include "ui/companion_toggle_row.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include "ui/companion_accessibility.h"
#include "ui/companion_row_layout.h"
#include "ui/companion_switch.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

CompanionToggleRow::CompanionToggleRow(const QString& title, const std::optional<QString>& identifier, QWidget* parent,
                                       Layout layout)
    : QWidget(parent),
      title_(new CompanionTextLabel({}, CompanionTextStyle::body, CompanionThemeColor::primaryText, 16,
                                    CompanionTextLabel::Lines::elideRight, this)),
      switch_(new CompanionSwitch(this)) {
  hideFromAccessibility(*title_);
  markAsAccessibilityLayout(*this);
  title_->setText(title);
  switch_->setAccessibleName(title);
  if (identifier) switch_->setObjectName(*identifier);
  // clicked comes from the user's action, while toggled would also fire for setChecked. onChange_
  // is read at each click, so it may be set or replaced after construction, or left empty.
  QObject::connect(switch_, &CompanionSwitch::clicked, this, [this](bool checked) {
    if (onChange_) onChange_(checked);
  });
  if (layout == Layout::row) {
    QHBoxLayout* row = makeRowLayout(*this, 8);
    row->addWidget(title_, 1);
    row->addWidget(switch_);
    return;
  }
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  // In a form row the title takes the spare width and pushes the switch to the edge; in `plain`
  // the stretch added last takes it instead.
  line->addWidget(title_, layout == Layout::formRow ? 1 : 0, Qt::AlignVCenter);
  line->addWidget(switch_, 0, Qt::AlignVCenter);
  if (layout == Layout::formRow) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return;
  }
  line->addStretch(1);
  // The eliding title offers no width of its own: give it its text's.
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CompanionToggleRow::setOn(bool isOn) {
  // The blocker also keeps toggled from anyone connected through toggle().
  const QSignalBlocker blocker(switch_);
  switch_->setChecked(isOn);
}

bool CompanionToggleRow::isOn() const { return switch_->isChecked(); }

}  // namespace tandrel::ui
