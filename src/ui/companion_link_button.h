#pragma once

#include <QAbstractButton>

namespace tandrel::ui {

// A link: its label in the subheadline style and the accent colour, at least
// 14 high, with a pointing-hand cursor.
class CompanionLinkButton : public QAbstractButton {
 public:
  explicit CompanionLinkButton(const QString& label, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel::ui
