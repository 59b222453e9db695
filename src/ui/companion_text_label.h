#pragma once

#include <QLabel>

#include <optional>

class QPainter;

#include "ui/core/companion_text_style.h"
#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

// A plain-text label in one of the theme's text styles and colours. It
// either wraps onto as many lines as it needs (its height follows its width)
// or stays on one line, cut at its end or in its middle. The colour is
// looked up when drawn, so it follows the palette; a selection (of a
// selectable label) is drawn in the palette's highlight.
class CompanionTextLabel : public QLabel {
 public:
  enum class Lines { wrap, elideRight, elideMiddle };

  CompanionTextLabel(const QString& text, CompanionTextStyle style, CompanionThemeColor color, int minimumHeight,
                     Lines lines, QWidget* parent = nullptr);

  void setTextStyle(CompanionTextStyle style);
  void setColorToken(CompanionThemeColor color);
  CompanionThemeColor colorToken() const { return color_; }
  CompanionTextStyle textStyle() const { return style_; }
  Lines lines() const { return lines_; }
  // What is drawn: the text, or its elided form when it does not fit.
  QString shownText() const;

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintWithSelection(QPainter& painter);
  // The one-line text's width. Any relayout of the window asks every label
  // again, and shaping the text anew each time costs more than the rest of
  // the layout, so the answer is kept until the text or the font changes.
  int textAdvance() const;

  CompanionTextStyle style_;
  CompanionThemeColor color_;
  int minimumHeight_;
  Lines lines_;
  struct Advance {
    QString text;
    QFont font;
    int width = 0;
  };
  mutable std::optional<Advance> advance_;
};

}  // namespace tandrel::ui
