#pragma once

#include <mutex>
#include <utility>

namespace tandrel::runtime {

// Whether a session may still send wake packets. The relay holds the lock
// across the whole send and the session's authentication reset takes it to
// end the lease, so once a reset has returned no packet of that session can
// leave any more. One per session; never active again once ended.
class CompanionWakeRelaySessionLease {
 public:
  CompanionWakeRelaySessionLease() = default;
  CompanionWakeRelaySessionLease(const CompanionWakeRelaySessionLease&) = delete;
  CompanionWakeRelaySessionLease& operator=(const CompanionWakeRelaySessionLease&) = delete;

  // Waits for a send in progress, then ends the lease.
  void end() {
    std::lock_guard lock(mutex_);
    isActive_ = false;
  }

  // Runs `send` under the lock while the lease is active; false, without
  // running it, once the lease has ended.
  template <class Send>
  bool whileActive(Send&& send) {
    std::lock_guard lock(mutex_);
    if (!isActive_) return false;
    std::forward<Send>(send)();
    return true;
  }

 private:
  std::mutex mutex_;
  bool isActive_ = true;  // guarded by mutex_
};

}  // namespace tandrel::runtime
