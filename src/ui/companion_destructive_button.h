#pragma once

#include <QPushButton>

namespace tandrel::ui {

// A push button for an action that removes something: its title in the
// theme's destructive red, looked up when drawn so it follows the palette
// from light to dark.
class CompanionDestructiveButton : public QPushButton {
 public:
  explicit CompanionDestructiveButton(const QString& title, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel::ui
