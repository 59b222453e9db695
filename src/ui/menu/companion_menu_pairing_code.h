#pragma once

#include <QWidget>

#include <functional>

#include "ui/core/companion_menu_snapshot.h"
#include "ui/pairing_qr_expiry.h"

namespace tandrel::ui {

class CompanionPushButton;
class CompanionTextLabel;

// The shown code: caption, the six digits (selectable), the live expiry and
// its own "New code" button.
class CompanionMenuPairingCode : public QWidget {
 public:
  CompanionMenuPairingCode(std::function<void()> beginPairing, PairingQRExpiry::Now now, QWidget* parent = nullptr);
  void set(const CompanionMenuSnapshot::PairingCode& code, bool canBeginPairing);

  CompanionTextLabel& codeLabel() const { return *code_; }
  PairingQRExpiry& expiry() const { return *expiry_; }
  CompanionPushButton& newCodeButton() const { return *newCode_; }

 private:
  CompanionTextLabel* caption_;  // created first: screen readers read children in creation order
  CompanionTextLabel* code_;
  PairingQRExpiry* expiry_;
  CompanionPushButton* newCode_;
};

}  // namespace tandrel::ui
