/*
 * Lays out the pairing code with its caption, countdown and renewal button, and refreshes them in
 * place. The constructor builds the widgets with an empty code; set() then fills in the digits,
 * the expiry and whether a new code may be asked for. A click goes straight to the `beginPairing`
 * callback, and nothing changes here until set() is called again with the new code.
 */
#include "ui/menu/companion_menu_pairing_code.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_push_button.h"
#include "ui/companion_text_label.h"
#include "ui/core/pairing_qr_texts.h"

namespace tandrel::ui {

CompanionMenuPairingCode::CompanionMenuPairingCode(std::function<void()> beginPairing, PairingQRExpiry::Now now,
                                                   QWidget* parent)
    : QWidget(parent),
      caption_(new CompanionTextLabel("Enter this code in Tandrel", CompanionTextStyle::subheadline,
                                      CompanionThemeColor::secondaryText, 14, CompanionTextLabel::Lines::elideRight,
                                      this)),
      code_(new CompanionTextLabel({}, CompanionTextStyle::code, CompanionThemeColor::primaryText, 30,
                                   CompanionTextLabel::Lines::elideRight, this)),
      expiry_(new PairingQRExpiry({}, std::move(now), this)),
      newCode_(new CompanionPushButton("New code", this)) {
  // Caption, code, expiry and button are read as one group.
  markAsAccessibilityGroup(*this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 12, 0, 12);
  column->setSpacing(4);
  column->addWidget(caption_);
  code_->setObjectName("companion.menu.pairingCode");
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(code_);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  // The expiry's cell takes the free width, so its changing text never
  // squeezes it.
  row->addWidget(expiry_, 1, Qt::AlignLeft);
  // The block is a row of the devices' card, inside its 12 px margins.
  expiry_->setOnCardFill(true);
  newCode_->setObjectName("companion.menu.newCode");
  row->addWidget(newCode_);
  column->addLayout(row);
  QObject::connect(newCode_, &QPushButton::clicked, this, [beginPairing = std::move(beginPairing)] {
    if (beginPairing) beginPairing();
  });
}

// May be called with unchanged values, since any change in the menu's snapshot can lead here.
void CompanionMenuPairingCode::set(const CompanionMenuSnapshot::PairingCode& code, bool canBeginPairing) {
  const QString digits = QString::fromStdString(code.code);
  // Skipping equal text leaves the label alone, so digits the user is selecting aren't rewritten
  // under them. The spoken name derives from the same code and changes with it.
  if (code_->text() != digits) {
    code_->setText(digits);
    code_->setAccessibleName(QString::fromStdString(codeAccessibilityLabel(code.code)));
  }
  // Outside the check above, so a new expiry reaches the countdown even when the digits stay the
  // same.
  expiry_->setExpiresAt(code.expiresAt);
  // A disabled button emits no clicked signal, so this also keeps `beginPairing` from being
  // called.
  newCode_->setEnabled(canBeginPairing);
}

}  // namespace tandrel::ui
