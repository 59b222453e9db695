#pragma once

#include <optional>

namespace tandrel::runtime {

// Reads whether the user's login session is locked: true locked, false
// unlocked, none when it cannot be told. May block (it asks the system), so
// it is called on a queue of its own.
class CompanionSessionLockReading {
 public:
  virtual ~CompanionSessionLockReading() = default;
  virtual std::optional<bool> currentSessionLockState() = 0;
};

}  // namespace tandrel::runtime
