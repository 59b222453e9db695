#pragma once

#include <QWidget>

#include <functional>
#include <optional>

namespace tandrel::ui {

class CompanionSwitch;
class CompanionTextLabel;

// A title and a switch. Screen readers meet only the switch, named by the
// title, in a nameless row; the identifier, when given, is the switch's
// objectName.
class CompanionToggleRow : public QWidget {
 public:
  // `row`: a card's row, at least 40 high, the switch at its trailing edge.
  // `formRow`: a settings form's row, the switch at its trailing edge, as
  // high as its switch.
  // `plain`: a toggle outside a card, as high as its switch, the switch right
  // after the title.
  enum class Layout { row, formRow, plain };

  CompanionToggleRow(const QString& title, const std::optional<QString>& identifier, QWidget* parent = nullptr,
                     Layout layout = Layout::row);

  // Shows `isOn` without reporting it.
  void setOn(bool isOn);
  bool isOn() const;
  // Called with the new value when the user flips the switch.
  void setOnChange(std::function<void(bool)> onChange) { onChange_ = std::move(onChange); }
  CompanionSwitch& toggle() const { return *switch_; }
  CompanionTextLabel& titleLabel() const { return *title_; }

 private:
  CompanionTextLabel* title_;
  CompanionSwitch* switch_;
  std::function<void(bool)> onChange_;
};

}  // namespace tandrel::ui
