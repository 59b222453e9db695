#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace tandrel::ui {

class CompanionPushButton;
class CompanionRowSymbol;
class CompanionRowValue;
class CompanionTextLabel;

// A permission: a symbol in a 23 wide column, the title, and after it either
// "Granted" with a green check or an "Allow…" button (prominent when asked,
// never while granted). Updated in place.
class CompanionPermissionRow : public QWidget {
 public:
  CompanionPermissionRow(std::string symbol, const QString& title, bool isGranted, bool isProminent,
                         const std::optional<QString>& allowIdentifier, std::function<void()> allow,
                         QWidget* parent = nullptr);

  void setState(bool isGranted, bool isProminent);
  CompanionRowSymbol& symbol() const { return *symbol_; }
  CompanionTextLabel& titleLabel() const { return *title_; }
  CompanionRowValue& grantedValue() const { return *granted_; }
  CompanionPushButton& allowButton() const { return *allowButton_; }

 private:
  CompanionRowSymbol* symbol_;
  CompanionTextLabel* title_;
  CompanionRowValue* granted_;
  CompanionPushButton* allowButton_;
  std::function<void()> allow_;
};

}  // namespace tandrel::ui
