#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel::testing {

// Lines that components on other threads report, with a bounded wait for
// tests that drive real sockets or processes. Any thread.
class EventLog {
 public:
  void add(std::string entry);
  // Waits up to `limit` until `count` entries exist; returns them all.
  std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits up to `limit` until `done(entries)` holds; returns the entries.
  std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;  // guarded by mutex_
};

}  // namespace tandrel::testing
