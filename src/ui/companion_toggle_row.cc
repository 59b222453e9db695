#include "ui/companion_toggle_row.h"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include "ui/companion_accessibility.h"
#include "ui/companion_row_layout.h"
#include "ui/companion_switch.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

CompanionToggleRow::CompanionToggleRow(const QString& title, const std::optional<QString>& identifier, QWidget* parent)
    : QWidget(parent),
      title_(new CompanionTextLabel({}, CompanionTextStyle::body, CompanionThemeColor::primaryText, 16,
                                    CompanionTextLabel::Lines::elideRight, this)),
      switch_(new CompanionSwitch(this)) {
  hideFromAccessibility(*title_);
  title_->setText(title);
  switch_->setAccessibleName(title);
  if (identifier) switch_->setObjectName(*identifier);
  QHBoxLayout* layout = makeRowLayout(*this, 8);
  layout->addWidget(title_, 1);
  layout->addWidget(switch_);
  QObject::connect(switch_, &CompanionSwitch::clicked, this, [this](bool checked) {
    if (onChange_) onChange_(checked);
  });
}

void CompanionToggleRow::setOn(bool isOn) {
  const QSignalBlocker blocker(switch_);
  switch_->setChecked(isOn);
}

bool CompanionToggleRow::isOn() const { return switch_->isChecked(); }

}  // namespace tandrel::ui
