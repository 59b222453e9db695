#pragma once

#include <QWidget>

#include <optional>

#include "app/companion_first_launch_snapshot.h"
#include "app/companion_first_launch_steps.h"
#include "ui/companion_card_frame.h"
#include "ui/pairing_qr_expiry.h"

class QVBoxLayout;

namespace tandrel::ui {

class CompanionTextLabel;

// A step's card: a column padded by 12 on the card fill, as wide as it is
// given. Its objectName is the step's identifier.
class FirstLaunchStepCard : public CompanionCardFrame {
 public:
  FirstLaunchStepCard(int spacing, QWidget* parent = nullptr);
  void add(QWidget* child);
  int spacing() const;

 private:
  QVBoxLayout* column_;
};

// The step's number in a 22 x 22 circle, tinted while it is the current step.
class FirstLaunchStepNumber : public QWidget {
 public:
  static constexpr int kSide = 22;

  FirstLaunchStepNumber(int number, bool isCurrent, QWidget* parent = nullptr);
  bool isCurrent() const { return isCurrent_; }
  QSize sizeHint() const override { return {kSide, kSide}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int number_;
  bool isCurrent_;
};

// The indicator (number or tick), the title with its optional detail, and a
// trailing view. Screen readers meet the indicator as "Step n of 3" with
// the phase as its value.
class FirstLaunchStepRow : public QWidget {
 public:
  FirstLaunchStepRow(app::FirstLaunchStepPhase phase, const QString& title, const std::optional<QString>& detail,
                     const std::optional<QString>& detailIdentifier, QWidget* trailing, QWidget* parent = nullptr);
  QWidget& indicator() const { return *indicator_; }
  CompanionTextLabel& titleLabel() const { return *title_; }
  CompanionTextLabel* detailLabel() const { return detail_; }

 private:
  QWidget* indicator_;
  CompanionTextLabel* title_;
  CompanionTextLabel* detail_ = nullptr;
};

// A small spinner before a dimmed sentence; the sentence alone where
// nothing is pending.
class FirstLaunchWaitingLine : public QWidget {
 public:
  enum class Spinner { shown, none };
  explicit FirstLaunchWaitingLine(const QString& text, QWidget* parent = nullptr, Spinner spinner = Spinner::shown);
  CompanionTextLabel& textLabel() const { return *text_; }

 private:
  CompanionTextLabel* text_;
};

// Caption, the six digits (36 px bold monospaced, selectable, spelled out
// for screen readers) and the expiry line.
class FirstLaunchCodeBlock : public QWidget {
 public:
  FirstLaunchCodeBlock(const QString& caption, const app::FirstLaunchCode& code, PairingQRExpiry::Now now,
                       QWidget* parent = nullptr);
  // Another code in place: only the digits and the expiry line repaint.
  void setCode(const app::FirstLaunchCode& code);
  CompanionTextLabel& codeLabel() const { return *code_; }
  PairingQRExpiry& expiry() const { return *expiry_; }

 private:
  CompanionTextLabel* code_;
  PairingQRExpiry* expiry_;
};

}  // namespace tandrel::ui
