#pragma once

#include <QWidget>

#include <functional>

namespace tandrel::ui {

class CompanionPushButton;

// Shown while the login item waits for the user's approval.
class CompanionMenuLoginItemApproval : public QWidget {
 public:
  explicit CompanionMenuLoginItemApproval(std::function<void()> openSettings, QWidget* parent = nullptr);
  CompanionPushButton& allowButton() const { return *allow_; }

 private:
  CompanionPushButton* allow_;
};

}  // namespace tandrel::ui
