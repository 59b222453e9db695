#pragma once

#include <QTimer>

#include <chrono>
#include <functional>

#include "ui/companion_text_label.h"

namespace tandrel::ui {

// "Expires in m:ss · works once", recomputed from the wall clock four times
// a second (so never staler than one second), in the dimmed subheadline.
// DejaVu Sans draws every digit at one width, so the line does not jitter.
class PairingQRExpiry : public CompanionTextLabel {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Now = std::function<TimePoint()>;

  explicit PairingQRExpiry(TimePoint expiresAt, Now now = {}, QWidget* parent = nullptr);
  void setExpiresAt(TimePoint expiresAt);
  // The line for the moment `at`.
  QString text(TimePoint at) const;
  using CompanionTextLabel::text;
  // Reads the clock again now.
  void refresh();

 private:
  TimePoint expiresAt_;
  Now now_;
  QTimer timer_;
};

}  // namespace tandrel::ui
