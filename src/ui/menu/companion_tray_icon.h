#pragma once

#include <QIcon>

namespace tandrel::ui {

// The tray's icon: the app's symbol in white on the app icon's blue plate,
// drawn for the sizes panels ask for (16, 22, 24, 32, 48). The plate stands
// out on light panels and the white symbol on dark ones.
QIcon companionTrayIcon();

}  // namespace tandrel::ui
