#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "app/companion_settings_stepper.h"

class QToolButton;

namespace tandrel::ui {

class CompanionTextLabel;

// A value label with "−" and "+": nothing to type, ends disabled. The
// stepper itself takes the focus (the arrow keys step it) and is the one
// element screen readers meet: a spin button named by its label ("60 fps"),
// with the number as its value, both announced as they change.
class SettingsStepper : public QWidget {
 public:
  SettingsStepper(const app::CompanionSettingsStepper& rule, std::function<void(std::int64_t)> onChange,
                  QWidget* parent = nullptr);
  void update(std::int64_t value);
  std::int64_t value() const { return value_; }
  const app::CompanionSettingsStepper& rule() const { return rule_; }
  // A step up or down as the user takes it: shown and reported.
  void stepBy(int steps);
  QToolButton* decrementButton() const { return minus_; }
  QToolButton* incrementButton() const { return plus_; }
  CompanionTextLabel* valueLabel() const { return label_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  const app::CompanionSettingsStepper& rule_;
  std::function<void(std::int64_t)> onChange_;
  std::int64_t value_ = 0;
  CompanionTextLabel* label_;
  QToolButton* minus_;
  QToolButton* plus_;
};

}  // namespace tandrel::ui
