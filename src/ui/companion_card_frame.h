#pragma once

#include <QWidget>

namespace tandrel::ui {

// A rounded rectangle of radius 12 in the card fill behind its children;
// `filled` false draws nothing (a bare notice).
class CompanionCardFrame : public QWidget {
 public:
  explicit CompanionCardFrame(QWidget* parent = nullptr);
  void setFilled(bool filled);
  bool isFilled() const { return filled_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool filled_ = true;
};

}  // namespace tandrel::ui
