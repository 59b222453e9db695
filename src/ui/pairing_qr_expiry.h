#pragma once

#include <QStaticText>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "ui/companion_text_label.h"

namespace tandrel::ui {

// "Expires in m:ss · works once", recomputed from the wall clock when its
// text next changes (at most a second away), in the dimmed subheadline.
// While hidden no timer runs; showing it reads the clock again. Its size is
// fixed to the widest line of its form (every digit at the widest digit), so
// a new time only repaints it: Qt relays out the window on a label's new text
// unless the label's size is fixed. Layouts place it by their item's
// alignment, not by stretching it. A repaint draws the line from parts shaped
// once per form: the words around the time and each character of the time;
// shaping a whole new line every second cost more than the rest of the
// repaint.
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
  // The wait, from the last reading, before the clock is read again; none
  // while hidden.
  std::optional<std::chrono::milliseconds> nextRefresh() const;
  // The line lies on a card's fill over its window's background, away from
  // the card's corners: it paints that colour under itself, opaque, so a
  // new time repaints the line alone, not the card and window behind it.
  void setOnCardFill(bool onCardFill);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void scheduleAfter(TimePoint now);
  // Fixes the size to the widest line of the text's form in the current
  // font; a no-op while neither changed.
  void holdSize();
  // Whether the line is the held form's, in its font, at its width: then it
  // fits whole and its parts are those of the form.
  bool showsHeldForm() const;
  struct Part {
    QStaticText shaped;
    qreal advance = 0;
  };
  // `text` shaped in the held font, shaped the first time it is asked for.
  const Part& part(const QString& text);
  // What the card's fill over the window shows, blended by Qt as the card
  // blends it.
  QColor cardBackdrop();

  TimePoint expiresAt_;
  Now now_;
  QTimer timer_;  // single shot, armed only while shown
  struct Held {
    Held(QString form, QFont font) : form(std::move(form)), font(std::move(font)) {}
    QString form;  // the text with every digit as 0
    QFont font;
    int width = 0;                  // of the widest line of the form
    qsizetype timeStart = 0;        // the time: from the first digit
    qsizetype timeLength = 0;       // to the last
    std::map<QString, Part> parts;  // prepared in `font`
  };
  std::optional<Held> held_;
  bool onCardFill_ = false;
  struct Backdrop {
    QRgb window = 0;
    QRgb fill = 0;
    QColor shown;
  };
  std::optional<Backdrop> backdrop_;
};

}  // namespace tandrel::ui
