#pragma once

class QHBoxLayout;
class QWidget;

namespace tandrel::ui {

inline constexpr int kRowMinimumHeight = 40;

// The horizontal stack every row but the placeholder uses: spacing 8,
// vertically centred, `verticalPadding` above and below, full width and at
// least 40 high.
QHBoxLayout* makeRowLayout(QWidget& row, int verticalPadding);

}  // namespace tandrel::ui
