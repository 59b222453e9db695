/*
 * Counts overlapping blocking calls under one mutex, so a snapshot pairs a depth with its matching
 * epoch.
 */
#include "base/expected_blocking.h"

#include <sys/types.h>
#include <unistd.h>

namespace tandrel::base {

ExpectedBlocking& ExpectedBlocking::shared() {
  static ExpectedBlocking* instance = new ExpectedBlocking();  // never destroyed: used until exit
  return *instance;
}

void ExpectedBlocking::enter() {
  std::lock_guard lock(mutex_);
  ++state_.depth;
}

void ExpectedBlocking::leave() {
  std::lock_guard lock(mutex_);
  --state_.depth;
  // Nested calls count once: depths 1, 2, 1, 0 advance the epoch only at the final 0.
  if (state_.depth == 0) ++state_.epoch;
}

ExpectedBlocking::Snapshot ExpectedBlocking::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool isMainThread() { return gettid() == getpid(); }

}  // namespace tandrel::base
