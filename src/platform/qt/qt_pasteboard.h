#pragma once

#include <memory>

#include "runtime/pasteboard.h"

namespace tandrel::platform {

// The desktop's clipboard through QClipboard. Build, use and release it on
// the GUI thread while the QGuiApplication exists. X11 keeps no change
// count, so it counts Qt's change signals and its own writes.
std::shared_ptr<runtime::Pasteboard> makeQtPasteboard();

}  // namespace tandrel::platform
