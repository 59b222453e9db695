#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "app/companion_permission_backend.h"
#include "app/companion_permission_snapshot.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/published.h"
#include "network/companion_listener.h"

namespace tandrel::app {

// Publishes the two permissions this process has, and whether a screen-
// capture grant waits for a relaunch (granted to new processes only). Has no
// timer: callers refresh it when they need current values.
//
// Lives on the main executor: every public method is called there and the
// published values notify there. The probe of a new process runs on a thread
// of its own; the destructor waits for it (the probe is bounded).
class CompanionPermissionMonitor : public std::enable_shared_from_this<CompanionPermissionMonitor> {
 public:
  // `mainExecutor` and `clock` (the continuous clock its beats count on)
  // must outlive the monitor.
  static std::shared_ptr<CompanionPermissionMonitor> create(base::Executor& mainExecutor,
                                                            std::shared_ptr<CompanionPermissionBackend> backend,
                                                            const base::Clock& clock);
  CompanionPermissionMonitor(const CompanionPermissionMonitor&) = delete;
  CompanionPermissionMonitor& operator=(const CompanionPermissionMonitor&) = delete;
  ~CompanionPermissionMonitor();

  // Asks the backend for both permissions and publishes them; a granted
  // screen capture clears `screenRecordingAwaitsRelaunch`.
  void refresh();
  // `refresh`, unless the last refresh is younger than `age`: periodic
  // passes due on one beat share one check instead of asking the backend
  // each.
  void refreshIfOlderThan(base::Clock::Duration age);
  // `refreshIfOlderThan(reuseYoungerThan)` (by default a plain `refresh`),
  // then, while screen capture is required, probes a new process off the
  // main thread and sets `screenRecordingAwaitsRelaunch` from its answer.
  // `done` runs on the main executor when the flag is settled (at once when
  // no probe is needed). A call while a probe runs joins it.
  void refreshProbingRelaunch(std::function<void()> done = {}, base::Clock::Duration reuseYoungerThan = {});
  // `refresh`, then, while screen capture is required, probes a new process
  // on the calling thread (bounded, announced as expected blocking).
  void refreshRelaunchState();

  base::Published<CompanionPermissionSnapshot>& snapshot() { return snapshot_; }
  base::Published<bool>& screenRecordingAwaitsRelaunch() { return screenRecordingAwaitsRelaunch_; }

  // The listener's view of the current snapshot.
  network::CompanionPermissionSnapshot listenerSnapshot() const;

 private:
  CompanionPermissionMonitor(base::Executor& mainExecutor, std::shared_ptr<CompanionPermissionBackend> backend,
                             const base::Clock& clock);

  void finishProbe(bool grantedToNewProcess);

  base::Executor& main_;
  std::shared_ptr<CompanionPermissionBackend> backend_;
  const base::Clock& clock_;
  std::optional<base::Clock::Duration> refreshedAt_;  // continuous time of the last refresh

  base::Published<CompanionPermissionSnapshot> snapshot_;
  base::Published<bool> screenRecordingAwaitsRelaunch_{false};

  std::vector<std::function<void()>> probeWaiters_;  // callers of the probe in flight
  bool probing_ = false;
  std::thread probeThread_;  // joined before the next probe and at destruction
};

}  // namespace tandrel::app
