/*
 * Provides serial executors over a shared io_context and the threads that run it. Immediate and
 * delayed work passes through an executor's strand, so its tasks never overlap. Shutdown stops the
 * context and joins the threads before leftover handlers run on the caller's thread.
 */
#include "platform/asio/asio_executor.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace tandrel::platform {

AsioStrandExecutor::AsioStrandExecutor(asio::io_context& context)
    : strand_(asio::make_strand(context)) {}

void AsioStrandExecutor::post(Work work) { asio::post(strand_, std::move(work)); }

base::DelayedTask AsioStrandExecutor::postAfter(Duration delay, Work work) {
  auto cancelled = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
  // The handler owns the timer: destroying it earlier would abort the wait, and the work would
  // never run.
  timer->async_wait([timer, cancelled, work = std::move(work)](const std::error_code& error) {
    // `cancelled` is written on this strand only, so no lock is needed.
    if (!error && !*cancelled) work();
  });
  return base::DelayedTask(cancelled);
}

AsioStrandExecutor::~AsioStrandExecutor() {
  std::lock_guard lock(continuousMutex_);
  // A pending wait holds its own reference to the queue, so dropping ours would not end it.
  if (continuousTimers_) continuousTimers_->shutdown();
}

base::DelayedTask AsioStrandExecutor::postAfterContinuous(Duration delay, Work work) {
  std::shared_ptr<BoottimeTimerQueue> timers;
  {
    std::lock_guard lock(continuousMutex_);
    // After a failed create the pointer stays null, so the next call tries again.
    if (!continuousTimers_) continuousTimers_ = BoottimeTimerQueue::create(strand_);
    timers = continuousTimers_;
  }
  // Without a descriptor left, the monotonic timer is the next best.
  if (!timers) return postAfter(delay, std::move(work));
  return timers->postAfter(delay, std::move(work));
}

bool AsioStrandExecutor::isCurrent() const { return strand_.running_in_this_thread(); }

// The guard keeps run() from returning while there is no work yet.
IoThreadPool::IoThreadPool(unsigned threadCount) : guard_(asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] {
      context_.run();
      std::lock_guard lock(finishedMutex_);
      ++finished_;
      finishedChanged_.notify_all();
    });
  }
}

IoThreadPool::~IoThreadPool() { stop(); }

void IoThreadPool::stop() {
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Leaves nothing to join when the destructor calls stop() again.
  threads_.clear();
}

bool IoThreadPool::drainWithin(std::chrono::milliseconds bound) {
  guard_.reset();
  context_.stop();
  {
    std::unique_lock lock(finishedMutex_);
    // A plain join has no time limit, so the threads count themselves out instead.
    if (!finishedChanged_.wait_for(lock, bound, [this] { return finished_ == threads_.size(); })) return false;
  }
  drain();
  return true;
}

void IoThreadPool::drain() {
  stop();
  // A stopped context runs nothing until restarted; poll() would return 0 at once.
  context_.restart();
  while (context_.poll() != 0) {
  }
}

}  // namespace tandrel::platform
