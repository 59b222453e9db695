#pragma once

#include <optional>

#include "protocol/companion_system_messages.h"
#include "runtime/companion_system_command_error.h"

namespace tandrel::runtime {

// Locks the session, logs the user out or puts the machine to sleep.
// perform() blocks until the system has answered, so the runtime calls it on
// a queue of its own, never on the main executor. disconnect does nothing.
class CompanionSystemCommandPerforming {
 public:
  virtual ~CompanionSystemCommandPerforming() = default;
  // None on success.
  virtual std::optional<CompanionSystemCommandError> perform(protocol::CompanionSystemAction action) = 0;
};

}  // namespace tandrel::runtime
