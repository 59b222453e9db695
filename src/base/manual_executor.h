#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"

namespace tandrel::base {

class ManualExecutor;

// Virtual time shared by several manual executors, so a test can drive the
// serial queues of many components as one system. Work runs only inside
// runUntilIdle() and advance(), on the calling thread.
class ManualScheduler final : public Clock {
 public:
  ManualScheduler();
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;
  ~ManualScheduler() override;

  // A new serial queue on this virtual time; owned by the scheduler.
  ManualExecutor& makeExecutor();

  // Runs everything that is due now, including work that it posts.
  // Returns how many items ran.
  std::size_t runUntilIdle();

  // Moves virtual time forward by `by`, running due work in time order.
  void advance(Duration by);

  Duration now() const;
  std::size_t pendingCount() const;

  // Clock interface: both clocks read the virtual time.
  Duration continuousNow() const override { return now(); }
  Duration uptimeNow() const override { return now(); }

 private:
  friend class ManualExecutor;
  struct Item {
    ManualExecutor* executor;
    Executor::Work work;
    std::shared_ptr<bool> cancelled;  // null for plain posts
  };

  void schedule(Duration due, Item item);
  // Takes the first item due by `time`; false when there is none. `ran` says
  // whether it ran: a cancelled item is only dropped.
  bool runOneDueAt(Duration time, bool& ran);

  mutable std::mutex mutex_;
  Duration now_{};                               // guarded by mutex_
  std::uint64_t nextOrder_ = 0;                  // guarded by mutex_
  std::map<std::pair<Duration, std::uint64_t>, Item> queue_;  // guarded by mutex_
  std::vector<std::unique_ptr<ManualExecutor>> executors_;
};

// One serial queue of a ManualScheduler. Standalone use owns a scheduler.
// It is current on the thread running one of its items, or inside a Scope.
class ManualExecutor final : public Executor, public Clock {
 public:
  using Duration = Executor::Duration;

  // For a test that calls a queue's code straight from its body: while the
  // scope lives, the calling thread counts as running on this executor, and
  // work the test runs meanwhile as running on its own. The newest live
  // scope wins; scopes may end in any order (a fixture replaced by a new
  // one ends after the new one began).
  class Scope {
   public:
    explicit Scope(const ManualExecutor& executor);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    const ManualExecutor& executor_;
  };

  ManualExecutor();  // with a private scheduler
  explicit ManualExecutor(ManualScheduler& scheduler);
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;
  ~ManualExecutor() override;

  void post(Work work) override;
  DelayedTask postAfter(Duration delay, Work work) override;
  bool isCurrent() const override;

  std::size_t runUntilIdle() { return scheduler_->runUntilIdle(); }
  void advance(Duration by) { scheduler_->advance(by); }
  Duration now() const { return scheduler_->now(); }
  ManualScheduler& scheduler() { return *scheduler_; }

  Duration continuousNow() const override { return now(); }
  Duration uptimeNow() const override { return now(); }

 private:
  friend class ManualScheduler;
  std::unique_ptr<ManualScheduler> ownScheduler_;
  ManualScheduler* scheduler_;
};

}  // namespace tandrel::base
