#pragma once

#include <memory>
#include <vector>

#include "base/executor.h"
#include "platform/x11_clipboard/selection_source.h"
#include "runtime/pasteboard.h"

namespace tandrel::platform::x11 {

// Reads what another client holds on the clipboard off the main thread, so
// a holder that never answers stalls nobody. Reads that arrive while one
// runs join it (what they want that it has not read yet is read too) and
// all get its result. A holder that stopped answering reads as given up at
// once, without being asked again, until the selection changes hands.
class ClipboardSelectionReader {
 public:
  using Completion = runtime::Pasteboard::ReadCompletion;

  // `source` is used only on `worker`; completions are posted to
  // `completions`, which must outlive this reader.
  ClipboardSelectionReader(std::unique_ptr<SelectionSource> source, std::shared_ptr<base::Executor> worker,
                           base::Executor& completions);
  ClipboardSelectionReader(const ClipboardSelectionReader&) = delete;
  ClipboardSelectionReader& operator=(const ClipboardSelectionReader&) = delete;
  // Nothing is posted after this; a read under way ends on its own.
  ~ClipboardSelectionReader();

  // Safe from any thread.
  void read(std::vector<runtime::PasteboardType> types, Completion completion);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the work on the worker
  std::shared_ptr<base::Executor> worker_;
};

}  // namespace tandrel::platform::x11
