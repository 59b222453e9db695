#pragma once

#include <QTimer>
#include <QWidget>

#include "ui/core/companion_status_line_policy.h"

namespace tandrel::ui {

// The status line's tone: an 8 x 8 dot (success green, warning orange, off
// faint) or, for progress, a small spinner in a 12 x 12 frame. The tone's
// name is the "tone" property, so tests need no pixels.
class CompanionStatusIndicator : public QWidget {
 public:
  explicit CompanionStatusIndicator(CompanionStatusTone tone, QWidget* parent = nullptr);

  void setTone(CompanionStatusTone tone);
  CompanionStatusTone tone() const { return tone_; }
  bool isSpinning() const { return timer_.isActive(); }

  // Stops every spinner at its first frame, for reproducible screenshots.
  static void setSpinnersFrozen(bool frozen);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateAnimation();

  CompanionStatusTone tone_;
  QTimer timer_;
  int phase_ = 0;
};

const char* statusToneName(CompanionStatusTone tone);

}  // namespace tandrel::ui
