#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "app/companion_settings_stepper.h"

class QToolButton;

namespace tandrel::ui {

class CompanionTextLabel;

// A value label with "−" and "+": nothing to type, ends disabled.
class SettingsStepper : public QWidget {
 public:
  SettingsStepper(const app::CompanionSettingsStepper& rule, std::function<void(std::int64_t)> onChange,
                  QWidget* parent = nullptr);
  void update(std::int64_t value);
  QToolButton* decrementButton() const { return minus_; }
  QToolButton* incrementButton() const { return plus_; }
  CompanionTextLabel* valueLabel() const { return label_; }

 private:
  const app::CompanionSettingsStepper& rule_;
  std::function<void(std::int64_t)> onChange_;
  std::int64_t value_ = 0;
  CompanionTextLabel* label_;
  QToolButton* minus_;
  QToolButton* plus_;
};

}  // namespace tandrel::ui
