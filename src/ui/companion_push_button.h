#pragma once

#include <QPushButton>

namespace tandrel::ui {

// A push button; when prominent, a rounded fill in the tint colour with its
// title in the colour for text on it.
class CompanionPushButton : public QPushButton {
 public:
  explicit CompanionPushButton(const QString& title, QWidget* parent = nullptr);
  void setProminent(bool prominent);
  bool isProminent() const { return prominent_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool prominent_ = false;
};

}  // namespace tandrel::ui
