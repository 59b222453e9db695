#pragma once

#include <QWidget>

namespace tandrel::ui {

// A full-width line 1 high in the separator colour; decorative.
class CompanionGroupDivider : public QWidget {
 public:
  explicit CompanionGroupDivider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel::ui
