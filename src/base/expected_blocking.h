#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace tandrel::base {

// The process-wide record of main-thread calls known to block (secret store,
// clipboard), read by the main-thread watchdog: `depth` counts such calls in
// progress, `epoch` counts how often `depth` went back to 0. It lives in base
// so that every layer can announce a blocking call without depending on the
// application layer.
class ExpectedBlocking {
 public:
  struct Snapshot {
    std::int64_t depth = 0;
    std::uint64_t epoch = 0;
    bool operator==(const Snapshot&) const = default;
  };

  // Created on first use; lives for the process.
  static ExpectedBlocking& shared();

  void enter();
  void leave();
  Snapshot snapshot() const;

 private:
  ExpectedBlocking() = default;

  mutable std::mutex mutex_;
  Snapshot state_;  // guarded by mutex_; never held across the blocking call
};

// True on the process's main thread (the thread whose id is the process id).
bool isMainThread();

// Runs `operation`; on the main thread it is bracketed by the expected-
// blocking counter, elsewhere it simply runs.
template <class Operation>
decltype(auto) expectingBlocking(Operation&& operation) {
  if (!isMainThread()) return std::forward<Operation>(operation)();
  struct Bracket {
    Bracket() { ExpectedBlocking::shared().enter(); }
    ~Bracket() { ExpectedBlocking::shared().leave(); }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;
  } bracket;
  return std::forward<Operation>(operation)();
}

}  // namespace tandrel::base
