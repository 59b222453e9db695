#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "base/executor.h"
#include "platform/asio/boottime_timer_queue.h"

namespace tandrel::platform {

// A serial queue over a shared io_context: an Asio strand.
// postAfter counts on the monotonic clock (Asio's steady timers);
// postAfterContinuous on CLOCK_BOOTTIME through a timerfd, so it also counts
// while the system is suspended.
class AsioStrandExecutor final : public base::Executor {
 public:
  explicit AsioStrandExecutor(asio::io_context& context);
  AsioStrandExecutor(const AsioStrandExecutor&) = delete;
  AsioStrandExecutor& operator=(const AsioStrandExecutor&) = delete;
  ~AsioStrandExecutor() override;

  void post(Work work) override;
  base::DelayedTask postAfter(Duration delay, Work work) override;
  base::DelayedTask postAfterContinuous(Duration delay, Work work) override;
  bool isCurrent() const override;

  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::mutex continuousMutex_;
  std::shared_ptr<BoottimeTimerQueue> continuousTimers_;  // made on first use; guarded by continuousMutex_
};

// One io_context run by a few threads until stop() or destruction.
class IoThreadPool {
 public:
  explicit IoThreadPool(unsigned threadCount);
  IoThreadPool(const IoThreadPool&) = delete;
  IoThreadPool& operator=(const IoThreadPool&) = delete;
  ~IoThreadPool();

  asio::io_context& context() { return context_; }
  std::unique_ptr<AsioStrandExecutor> makeStrand() {
    return std::make_unique<AsioStrandExecutor>(context_);
  }
  void stop();
  // Stops the threads, then runs every handler that is ready on the
  // caller's thread until none is left: the closing work that cancelled
  // sockets and closed channels post to each other, which nobody can wait
  // for one by one. Work still waiting on I/O or a timer is not run.
  void drain();
  // drain, waiting at most `bound` for the threads: at termination a
  // handler may be blocked on a person (a keyring prompt). False when a
  // thread was still busy; nothing ran on the caller's thread, and the
  // caller must end the process without destroying the pool.
  bool drainWithin(std::chrono::milliseconds bound);

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex finishedMutex_;
  std::condition_variable finishedChanged_;
  std::size_t finished_ = 0;  // threads whose run() returned; guarded by finishedMutex_
};

}  // namespace tandrel::platform
