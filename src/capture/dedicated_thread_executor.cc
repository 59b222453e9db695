#include "capture/dedicated_thread_executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tandrel::capture {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Timed {
  base::Executor::Work work;
  std::shared_ptr<bool> cancelled;  // read on the thread only
};

}  // namespace

struct DedicatedThreadExecutor::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Work> ready;                                  // guarded by mutex
  std::multimap<SteadyTime, Timed> timed;                  // guarded by mutex
  bool stopping = false;                                   // guarded by mutex
  std::thread::id threadId;                                // set before the first post

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const SteadyTime now = std::chrono::steady_clock::now();
      while (!stopping && !timed.empty() && timed.begin()->first <= now) {
        Timed item = std::move(timed.begin()->second);
        timed.erase(timed.begin());
        ready.push_back([item = std::move(item)] {
          if (!*item.cancelled) item.work();
        });
      }
      if (!ready.empty()) {
        Work work = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // destroy captured state outside the lock too
        lock.lock();
        continue;
      }
      if (stopping) return;
      if (timed.empty()) {
        wake.wait(lock);
      } else {
        // A copy: the entry may be gone (dropped by the destructor, or run)
        // by the time the wait reads its deadline again.
        const SteadyTime deadline = timed.begin()->first;
        wake.wait_until(lock, deadline);
      }
    }
  }
};

DedicatedThreadExecutor::DedicatedThreadExecutor() : state_(std::make_shared<State>()) {
  std::thread thread([state = state_] { state->run(); });
  {
    std::lock_guard lock(state_->mutex);
    state_->threadId = thread.get_id();
  }
  thread.detach();
}

DedicatedThreadExecutor::~DedicatedThreadExecutor() {
  std::multimap<SteadyTime, Timed> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->timed);
  }
  state_->wake.notify_all();
}

// The posted work may destroy this executor as soon as it is queued, so
// only a local reference to the state is touched after that.
void DedicatedThreadExecutor::post(Work work) {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->ready.push_back(std::move(work));
  }
  state->wake.notify_all();
}

base::DelayedTask DedicatedThreadExecutor::postAfter(Duration delay, Work work) {
  const std::shared_ptr<State> state = state_;
  auto cancelled = std::make_shared<bool>(false);
  {
    std::lock_guard lock(state->mutex);
    if (!state->stopping) {
      state->timed.emplace(std::chrono::steady_clock::now() + delay,
                           Timed{std::move(work), cancelled});
    }
  }
  state->wake.notify_all();
  return base::DelayedTask(cancelled);
}

bool DedicatedThreadExecutor::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return std::this_thread::get_id() == state_->threadId;
}

}  // namespace tandrel::capture
