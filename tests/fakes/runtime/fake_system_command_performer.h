/*
 * Performs no system action; it logs the request and looks up a scripted error by action. The log
 * and the outcomes share one mutex, so scripting, performing and reading may happen on different
 * threads.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/companion_system_command_performing.h"

namespace tandrel::testing {

// Records each action and answers with the outcome the test set for it.
class FakeSystemCommandPerformer final : public runtime::CompanionSystemCommandPerforming {
 public:
  std::optional<runtime::CompanionSystemCommandError> perform(protocol::CompanionSystemAction action) override {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so an action that is scripted to fail still appears in
    // performed().
    performed_.push_back(action);
    auto found = outcomes_.find(action);
    return found == outcomes_.end() ? std::nullopt : found->second;
  }
  void failWith(protocol::CompanionSystemAction action, runtime::CompanionSystemCommandError error) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier error for the same action, and the error is returned on every later
    // perform() of it, not just the next.
    outcomes_[action] = std::move(error);
  }
  std::vector<protocol::CompanionSystemAction> performed() const {
    std::lock_guard lock(mutex_);
    return performed_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<protocol::CompanionSystemAction, std::optional<runtime::CompanionSystemCommandError>> outcomes_;
  std::vector<protocol::CompanionSystemAction> performed_;
};

}  // namespace tandrel::testing
