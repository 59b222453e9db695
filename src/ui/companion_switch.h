#pragma once

#include <QAbstractButton>

namespace tandrel::ui {

// An on/off switch (Widgets has none): a rounded track, tinted when on, with
// a round knob. Checkable; clicking flips it and emits clicked(bool).
class CompanionSwitch : public QAbstractButton {
 public:
  explicit CompanionSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel::ui
