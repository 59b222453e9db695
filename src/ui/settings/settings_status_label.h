#pragma once

#include <QList>
#include <QStringList>

#include "ui/companion_text_label.h"

namespace tandrel::ui {

// A status line that stays on one line while it fits and otherwise breaks
// only where it is told to: at the given positions (each the first
// character of a possible next line), or at word boundaries when it is
// given none. A part between two break points is never split, so an address
// stays whole. The text itself is untouched: what is read out and copied is
// the line as set. Not selectable.
class SettingsStatusLabel : public CompanionTextLabel {
 public:
  SettingsStatusLabel(CompanionTextStyle style, CompanionThemeColor color, QWidget* parent = nullptr);

  // Positions in the text at which a new line may start; call before or
  // with the text it belongs to (positions outside the text are ignored).
  void setBreakPoints(QList<int> breaks);
  // The lines drawn at the label's current width, each with its trailing
  // blanks: joined they give the text.
  QStringList shownLines() const { return linesFor(contentsRect().width()); }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The parts between break points (the whole text when there are none).
  QStringList parts() const;
  QStringList linesFor(int textWidth) const;
  int textHeight(int lineCount) const;
  int hintHeight(int lineCount) const;  // with the margins, at least the minimum height

  QList<int> breaks_;
};

}  // namespace tandrel::ui
