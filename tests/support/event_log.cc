/*
 * Collects entries under one mutex and wakes waiters after each, handing out copies so callers
 * read without the lock.
 */
#include "support/event_log.h"

namespace tandrel::testing {

void EventLog::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<std::string> EventLog::waitFor(std::size_t count, std::chrono::milliseconds limit) {
  return waitUntil([count](const std::vector<std::string>& entries) { return entries.size() >= count; }, limit);
}

std::vector<std::string> EventLog::waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                             std::chrono::milliseconds limit) {
  // The predicate runs with the mutex held, so it must not call this log. A timeout also returns
  // the entries; callers check them.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return done(entries_); });
  return entries_;
}

std::vector<std::string> EventLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace tandrel::testing
