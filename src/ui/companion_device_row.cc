/*
 * Shows a symbol and a name in one row. The constructor builds both children and then calls
 * setName, which picks the symbol from the name and keeps the visible text and the accessible name
 * the same.
 */
#include "ui/companion_device_row.h"

#include <QHBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_row_layout.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_text_label.h"
#include "ui/core/companion_row_decisions.h"

namespace tandrel::ui {

CompanionDeviceRow::CompanionDeviceRow(const QString& name, QWidget* parent)
    : QWidget(parent),
      symbol_(new CompanionRowSymbol("ipad", CompanionThemeColor::secondaryText, 17, this)),
      name_(new CompanionTextLabel(name, CompanionTextStyle::body, CompanionThemeColor::primaryText, 16,
                                   CompanionTextLabel::Lines::elideMiddle, this)) {
  QHBoxLayout* layout = makeRowLayout(*this, 12);
  layout->addWidget(symbol_);
  // Stretch 1 gives the name the width that the symbol leaves.
  layout->addWidget(name_, 1);
  combineForAccessibility(*this);
  // Replaces the initial "ipad" symbol with the one chosen for this name.
  setName(name);
}

void CompanionDeviceRow::setName(const QString& name) {
  symbol_->setName(deviceRowSymbolName(name.toStdString()));
  name_->setText(name);
  setAccessibleName(name);
}

}  // namespace tandrel::ui
