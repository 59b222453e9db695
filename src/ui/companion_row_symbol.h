#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

// A symbol at text size 16 in a frame 19 high and `columnWidth` wide (its
// natural width when none), centred; decorative, so hidden from screen
// readers. The name is the "symbolName" property.
class CompanionRowSymbol : public QWidget {
 public:
  CompanionRowSymbol(std::string name, CompanionThemeColor color, std::optional<int> columnWidth = std::nullopt,
                     QWidget* parent = nullptr);

  void setName(std::string name);
  const std::string& name() const { return name_; }
  void setColorToken(CompanionThemeColor color);
  CompanionThemeColor colorToken() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  CompanionThemeColor color_;
};

// The size a symbol takes at text size 16.
inline constexpr int kRowSymbolSize = 16;
inline constexpr int kRowSymbolFrameHeight = 19;

}  // namespace tandrel::ui
