#pragma once

#include <memory>

#include "base/executor.h"

namespace tandrel::capture {

// A serial queue with a thread of its own, for work that must not share a
// pool: an encoder engine may block in its library for a long time, and a
// hung one must not hold up anyone else. Destroying the executor lets the
// thread finish what is already posted (delayed work is dropped) and then
// end; it is detached, never joined, so a hung thread cannot block the
// destroyer, and the executor may be destroyed on its own thread.
class DedicatedThreadExecutor final : public base::Executor {
 public:
  DedicatedThreadExecutor();
  DedicatedThreadExecutor(const DedicatedThreadExecutor&) = delete;
  DedicatedThreadExecutor& operator=(const DedicatedThreadExecutor&) = delete;
  ~DedicatedThreadExecutor() override;

  void post(Work work) override;
  base::DelayedTask postAfter(Duration delay, Work work) override;
  bool isCurrent() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread
};

}  // namespace tandrel::capture
