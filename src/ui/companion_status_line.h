#pragma once

#include <QWidget>

#include "ui/core/companion_status_line_policy.h"

namespace tandrel::ui {

class CompanionStatusIndicator;
class CompanionTextLabel;

// The indicator and a one-line title, cut at its end when too long; read
// by screen readers as one item, the title.
class CompanionStatusLine : public QWidget {
 public:
  CompanionStatusLine(CompanionStatusTone tone, const QString& title, QWidget* parent = nullptr);

  void set(CompanionStatusTone tone, const QString& title);
  CompanionStatusIndicator& indicator() const { return *indicator_; }
  CompanionTextLabel& titleLabel() const { return *title_; }

 private:
  CompanionStatusIndicator* indicator_;
  CompanionTextLabel* title_;
};

}  // namespace tandrel::ui
