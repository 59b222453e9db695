/*
 * Shows a permission's title with one of two trailing widgets, a value or a button. Both are
 * created up front and stay in the layout, and setState decides which one is visible, so a change
 * of state builds no widgets. A click on the button runs the stored callback and does not itself
 * change the row; the owner calls setState for that.
 */
#include "ui/companion_permission_row.h"

#include <QHBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_push_button.h"
#include "ui/companion_row_layout.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_row_value.h"
#include "ui/companion_text_label.h"
#include "ui/core/companion_row_decisions.h"

namespace tandrel::ui {

CompanionPermissionRow::CompanionPermissionRow(std::string symbol, const QString& title, bool isGranted,
                                               bool isProminent, const std::optional<QString>& allowIdentifier,
                                               std::function<void()> allow, QWidget* parent)
    : QWidget(parent),
      symbol_(new CompanionRowSymbol(std::move(symbol), CompanionThemeColor::secondaryText, 23, this)),
      title_(new CompanionTextLabel(title, CompanionTextStyle::body, CompanionThemeColor::primaryText, 16,
                                    CompanionTextLabel::Lines::elideRight, this)),
      granted_(new CompanionRowValue({}, CompanionRowValue::Tone::success, this)),
      allowButton_(new CompanionPushButton({}, this)),
      allow_(std::move(allow)) {
  // Without an identifier the button keeps an empty object name.
  if (allowIdentifier) allowButton_->setObjectName(*allowIdentifier);
  markAsAccessibilityGroup(*this);
  QHBoxLayout* layout = makeRowLayout(*this, 8);
  layout->addWidget(symbol_);
  layout->addWidget(title_, 1);
  layout->addWidget(granted_);
  layout->addWidget(allowButton_);
  QObject::connect(allowButton_, &QPushButton::clicked, this, [this] {
    // The callback may be empty, and then a click has no effect.
    if (allow_) allow_();
  });
  // Fills in the button and value, both created with empty text, and hides one of them.
  setState(isGranted, isProminent);
}

void CompanionPermissionRow::setState(bool isGranted, bool isProminent) {
  // The title is read back from the label, so the row keeps no second copy that could drift from
  // it.
  const PermissionRowTrailing trailing =
      permissionRowTrailing(title_->text().toStdString(), isGranted, isProminent);
  const bool showsButton = trailing.kind == PermissionRowTrailing::Kind::allowButton;
  // Only the widget about to be shown is updated. The hidden one may hold old text, which is
  // replaced before it appears again.
  if (showsButton) {
    allowButton_->setText(QString::fromStdString(trailing.text));
    allowButton_->setAccessibleName(QString::fromStdString(trailing.accessibleName));
    allowButton_->setProminent(trailing.prominent);
  } else {
    granted_->set(QString::fromStdString(trailing.text), CompanionRowValue::Tone::success);
  }
  allowButton_->setVisible(showsButton);
  granted_->setVisible(!showsButton);
}

}  // namespace tandrel::ui
