/*
 * Stacks a wrapped explanation over a left-aligned button and passes the button's click to the
 * callback given at construction. Nothing here tracks the approval itself, so showing and hiding
 * the block is up to its owner.
 */
#include "ui/menu/companion_menu_login_item_approval.h"

#include <QVBoxLayout>

#include "ui/companion_push_button.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

CompanionMenuLoginItemApproval::CompanionMenuLoginItemApproval(std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), allow_(new CompanionPushButton("Allow in System Settings\u2026", this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 12);
  column->setSpacing(8);
  column->addWidget(new CompanionTextLabel("Waiting for your approval in System Settings.",
                                           CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14,
                                           CompanionTextLabel::Lines::wrap, this));
  allow_->setObjectName("companion.menu.allowLoginItem");
  column->addWidget(allow_, 0, Qt::AlignLeft);
  QObject::connect(allow_, &QPushButton::clicked, this, [openSettings = std::move(openSettings)] {
    // Calling an empty std::function throws, so a missing callback makes the button do nothing.
    if (openSettings) openSettings();
  });
}

}  // namespace tandrel::ui
