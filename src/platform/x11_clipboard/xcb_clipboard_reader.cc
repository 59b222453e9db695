#include "platform/x11_clipboard/xcb_clipboard_reader.h"

#include <utility>

#include "capture/dedicated_thread_executor.h"
#include "platform/x11_clipboard/xcb_selection_source.h"

namespace tandrel::platform::x11 {

base::Expected<std::unique_ptr<ClipboardSelectionReader>, std::string> openXcbClipboardReader(
    const std::string& displayName, base::Executor& completions) {
  auto source = XcbSelectionSource::open(displayName, "CLIPBOARD");
  if (!source) return base::unexpected(source.error());
  // A thread nothing else needs: a read may wait a second for its holder.
  return std::make_unique<ClipboardSelectionReader>(std::move(*source),
                                                    std::make_shared<capture::DedicatedThreadExecutor>(), completions);
}

}  // namespace tandrel::platform::x11
