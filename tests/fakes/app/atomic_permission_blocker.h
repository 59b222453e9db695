#pragma once

#include <atomic>
#include <optional>

#include "app/companion_permission_snapshot.h"

namespace tandrel::testing {

// An optional blocker a test sets on one thread and a fake reads on another.
// Held as an int: an atomic optional of a byte enum is not lock-free under
// clang, which then needs libatomic.
class AtomicPermissionBlocker {
 public:
  AtomicPermissionBlocker& operator=(std::optional<app::CompanionPermissionBlocker> blocker) {
    value_ = blocker ? static_cast<int>(*blocker) : kNone;
    return *this;
  }
  operator std::optional<app::CompanionPermissionBlocker>() const {
    const int value = value_;
    if (value == kNone) return std::nullopt;
    return static_cast<app::CompanionPermissionBlocker>(value);
  }

 private:
  static constexpr int kNone = -1;
  std::atomic<int> value_{kNone};
};

}  // namespace tandrel::testing
