#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "base/expected.h"
#include "protocol/companion_input_messages.h"
#include "runtime/companion_input_backend.h"
#include "runtime/companion_input_error.h"
#include "runtime/companion_input_ledger.h"
#include "runtime/companion_keyboard_layout_keys.h"
#include "runtime/companion_unicode_text.h"

namespace tandrel::runtime {

// One session's input: what it holds and its last press. Created active
// with the session; deactivated once, when the session ends. Touched only
// on the input executor's queue.
struct CompanionInputExecutionState {
  CompanionInputLedger ledger;
  CompanionPointerClickTracker clickTracker;
  bool isActive = true;
  CompanionScrollRemainder scrollRemainder;
  // Wire key code of each key held to the key its press posted (none: it
  // was typed as text), so its release goes there whatever the layout
  // tables say by then.
  std::map<std::uint16_t, std::optional<std::uint16_t>> pressedKeys;
};

// Turns input events into posted desktop events, one at a time, for every
// session of the runtime. Runs on `queue_`: execute() and releaseAll() only
// enqueue, so a release queued after an event runs after it.
class CompanionInputExecutor {
 public:
  // On success, when posting began (uptime): the earliest a frame can
  // show the event.
  using Result = base::Expected<base::Clock::Duration, CompanionInputError>;
  using Completion = std::function<void(Result)>;

  static constexpr std::size_t kTextChunkUnits = 20;

  struct Dependencies {
    std::shared_ptr<base::Executor> queue;  // serial; owned with the executor
    std::shared_ptr<CompanionInputBackend> backend;
    std::shared_ptr<CompanionKeyboardLayoutCache> keyboardLayout;
    const base::Clock* clock = nullptr;  // uptime, for click counting; must outlive us
  };

  explicit CompanionInputExecutor(Dependencies dependencies);
  CompanionInputExecutor(const CompanionInputExecutor&) = delete;
  CompanionInputExecutor& operator=(const CompanionInputExecutor&) = delete;

  // Any thread. `completion` runs on the input queue.
  void execute(protocol::CompanionInputEvent event, std::shared_ptr<CompanionInputExecutionState> state,
               Completion completion);
  // Any thread. Releases every held button and key; with `deactivate`, the
  // state takes no more events.
  void releaseAll(std::shared_ptr<CompanionInputExecutionState> state, bool deactivate);

 private:
  // The queue keeps what its posted work needs alive through this.
  struct Core;

  std::shared_ptr<Core> core_;
};

}  // namespace tandrel::runtime
