#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "base/expected.h"
#include "platform/x11_clipboard/clipboard_selection_reader.h"

namespace tandrel::platform::x11 {

// The desktop's CLIPBOARD as other clients hold it, read over an X
// connection and a thread of the reader's own; completions are posted to
// `completions`. `displayName` empty: $DISPLAY.
base::Expected<std::unique_ptr<ClipboardSelectionReader>, std::string> openXcbClipboardReader(
    const std::string& displayName, base::Executor& completions);

}  // namespace tandrel::platform::x11
