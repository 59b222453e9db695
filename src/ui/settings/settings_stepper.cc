#include "ui/settings/settings_stepper.h"

#include <QHBoxLayout>
#include <QToolButton>

#include "ui/companion_text_label.h"

namespace tandrel::ui {

SettingsStepper::SettingsStepper(const app::CompanionSettingsStepper& rule, std::function<void(std::int64_t)> onChange,
                                 QWidget* parent)
    : QWidget(parent), rule_(rule), onChange_(std::move(onChange)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  label_ = new CompanionTextLabel({}, CompanionTextStyle::body, CompanionThemeColor::primaryText, 0,
                                  CompanionTextLabel::Lines::elideRight);
  row->addWidget(label_, 1, Qt::AlignVCenter);
  minus_ = new QToolButton;
  minus_->setText(QString::fromUtf8("\u2212"));
  plus_ = new QToolButton;
  plus_->setText(QStringLiteral("+"));
  row->addWidget(minus_, 0, Qt::AlignVCenter);
  row->addWidget(plus_, 0, Qt::AlignVCenter);
  connect(minus_, &QToolButton::clicked, this, [this] {
    update(rule_.decremented(value_));
    onChange_(value_);
  });
  connect(plus_, &QToolButton::clicked, this, [this] {
    update(rule_.incremented(value_));
    onChange_(value_);
  });
}

void SettingsStepper::update(std::int64_t value) {
  value_ = value;
  const QString text = QString::fromStdString(rule_.label(value));
  if (label_->text() != text) {
    label_->setText(text);
    label_->setAccessibleName(text);
  }
  minus_->setEnabled(rule_.canDecrement(value));
  plus_->setEnabled(rule_.canIncrement(value));
}

}  // namespace tandrel::ui
