/*
 * Computes the popup's position from plain rectangles, without asking for screens or windows.
 */
#include "ui/menu/companion_menu_popup_placement.h"

#include <algorithm>

namespace tandrel::ui {

QPoint menuPopupPosition(const QRect& iconGeometry, const QPoint& pointer, const QSize& popupSize,
                         const QRect& availableArea) {
  const bool hasIcon = iconGeometry.isValid() && !iconGeometry.isEmpty();
  const QRect anchor = hasIcon ? iconGeometry : QRect(pointer, QSize(1, 1));
  int x = anchor.center().x() - popupSize.width() / 2;
  // QRect::bottom() is the last row inside the rectangle, hence the + 1 here and in the edges
  // below.
  int y = anchor.bottom() + 1;
  if (y + popupSize.height() > availableArea.bottom() + 1) y = anchor.top() - popupSize.height();
  // On an area from 0 to 1919 a 340 px popup wanting x = 1721 moves to 1580. The inner max keeps
  // the upper bound from falling below the lower when the popup is larger than the area, which
  // std::clamp forbids; the top left corner then wins.
  x = std::clamp(x, availableArea.left(), std::max(availableArea.left(), availableArea.right() + 1 - popupSize.width()));
  y = std::clamp(y, availableArea.top(), std::max(availableArea.top(), availableArea.bottom() + 1 - popupSize.height()));
  return {x, y};
}

}  // namespace tandrel::ui
