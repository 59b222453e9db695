#pragma once

#include <QWidget>

namespace tandrel::ui {

class CompanionTextLabel;

// A dimmed line of text standing in for rows ("No devices yet").
class CompanionPlaceholderRow : public QWidget {
 public:
  explicit CompanionPlaceholderRow(const QString& text, QWidget* parent = nullptr);
  CompanionTextLabel& textLabel() const { return *text_; }

 private:
  CompanionTextLabel* text_;
};

}  // namespace tandrel::ui
