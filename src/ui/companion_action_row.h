#pragma once

#include <QAbstractButton>

#include <functional>
#include <string>

namespace tandrel::ui {

// A row that is one button: a symbol in a 17 wide column and a one-line
// title, the whole row its hit area. Its label is in the accent colour while
// enabled, in the faint text colour while disabled, and at 75 % opacity
// while pressed. The symbol's name is the "symbolName" property.
class CompanionActionRow : public QAbstractButton {
 public:
  CompanionActionRow(std::string symbol, const QString& title, std::function<void()> action,
                     QWidget* parent = nullptr);

  void setSymbol(std::string symbol);
  const std::string& symbol() const { return symbol_; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  std::function<void()> action_;
};

}  // namespace tandrel::ui
