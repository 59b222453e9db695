#pragma once

#include <memory>

#include "platform/x11_clipboard/clipboard_selection_reader.h"
#include "runtime/pasteboard.h"

namespace tandrel::platform {

// The desktop's clipboard: writes, and reads of what it wrote, through
// QClipboard; what another application holds through `reader` (none: it
// reads as empty). Build, use and release it on the GUI thread while the
// QGuiApplication exists; `reader` posts its completions there. X11 keeps
// no change count, so it counts Qt's change signals and its own writes.
std::shared_ptr<runtime::Pasteboard> makeQtPasteboard(std::unique_ptr<x11::ClipboardSelectionReader> reader);

}  // namespace tandrel::platform
