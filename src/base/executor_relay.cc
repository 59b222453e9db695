/*
 * Forwards work while holding one mutex across the target's post, so close() waits for a post
 * already begun.
 */
#include "base/executor_relay.h"

#include <utility>

namespace tandrel::base {

void ExecutorRelay::post(Executor::Work work) {
  std::lock_guard lock(mutex_);
  if (target_) target_->post(std::move(work));
}

void ExecutorRelay::close() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

}  // namespace tandrel::base
