#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tandrel::ui {

// Where the popup's top-left goes: centred under the tray icon, or above it
// when the icon sits at the bottom, or at the pointer when the tray host
// reports no geometry; always inside the screen's available area.
QPoint menuPopupPosition(const QRect& iconGeometry, const QPoint& pointer, const QSize& popupSize,
                         const QRect& availableArea);

}  // namespace tandrel::ui
