#pragma once

#include <QWidget>

namespace tandrel::ui {

class CompanionRowSymbol;
class CompanionTextLabel;

// A paired device: an iPhone or iPad symbol by its name, and the name on one
// line, cut in its middle so its start and end stay.
class CompanionDeviceRow : public QWidget {
 public:
  explicit CompanionDeviceRow(const QString& name, QWidget* parent = nullptr);
  void setName(const QString& name);
  CompanionRowSymbol& symbol() const { return *symbol_; }
  CompanionTextLabel& nameLabel() const { return *name_; }

 private:
  CompanionRowSymbol* symbol_;
  CompanionTextLabel* name_;
};

}  // namespace tandrel::ui
