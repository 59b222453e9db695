#include "platform/qt/qt_main_executor.h"

#include <QMetaObject>
#include <QObject>

#include <time.h>

#include <mutex>
#include <utility>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#pragma GCC diagnostic pop

#include "platform/asio/boottime_timer_queue.h"
#include "platform/qt/qt_timerfd_queue.h"

namespace tandrel::platform {

// The object whose thread runs the work. Posting takes the mutex, so work
// posted from another thread while the executor goes is dropped cleanly.
struct QtMainExecutor::Target {
  void post(Work work) {
    std::lock_guard guard(mutex);
    if (context) QMetaObject::invokeMethod(context.get(), std::move(work), Qt::QueuedConnection);
  }

  std::mutex mutex;
  std::unique_ptr<QObject> context;  // guarded by mutex; deleted on the GUI thread
};

QtMainExecutor::QtMainExecutor(asio::io_context& timers)
    : timers_(timers),
      target_(std::make_shared<Target>()),
      uptimeQueue_(QtTimerfdQueue::create(CLOCK_MONOTONIC)),
      continuousQueue_(QtTimerfdQueue::create(CLOCK_BOOTTIME)),
      guiThread_(std::this_thread::get_id()) {
  target_->context = std::make_unique<QObject>();
}

QtMainExecutor::~QtMainExecutor() {
  if (uptimeQueue_) uptimeQueue_->shutdown();
  if (continuousQueue_) continuousQueue_->shutdown();
  {
    std::lock_guard guard(continuousMutex_);
    if (continuousTimers_) continuousTimers_->shutdown();
  }
  std::unique_ptr<QObject> context;
  {
    std::lock_guard guard(target_->mutex);
    context = std::move(target_->context);
  }
  // Deleting the object drops the work still queued for it.
}

void QtMainExecutor::post(Work work) { target_->post(std::move(work)); }

base::DelayedTask QtMainExecutor::postAfter(Duration delay, Work work) {
  if (uptimeQueue_) return uptimeQueue_->postAfter(delay, std::move(work));
  auto cancelled = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(timers_, delay);
  std::weak_ptr<Target> weakTarget = target_;
  timer->async_wait([timer, weakTarget, cancelled, work = std::move(work)](const std::error_code& error) mutable {
    if (error) return;
    auto target = weakTarget.lock();
    if (!target) return;
    // `cancelled` is read and written on the GUI thread only.
    target->post([cancelled, work = std::move(work)] {
      if (!*cancelled) work();
    });
  });
  return base::DelayedTask(cancelled);
}

base::DelayedTask QtMainExecutor::postAfterContinuous(Duration delay, Work work) {
  if (continuousQueue_) return continuousQueue_->postAfter(delay, std::move(work));
  std::shared_ptr<BoottimeTimerQueue> timers;
  {
    std::lock_guard guard(continuousMutex_);
    if (!continuousTimers_) continuousTimers_ = BoottimeTimerQueue::create(asio::make_strand(timers_));
    timers = continuousTimers_;
  }
  if (!timers) return postAfter(delay, std::move(work));  // no timerfd left: the monotonic clock
  auto cancelled = std::make_shared<bool>(false);
  std::weak_ptr<Target> weakTarget = target_;
  timers->postAfter(delay, [weakTarget, cancelled, work = std::move(work)]() mutable {
    auto target = weakTarget.lock();
    if (!target) return;
    target->post([cancelled, work = std::move(work)] {
      if (!*cancelled) work();
    });
  });
  return base::DelayedTask(cancelled);
}

base::DelayedTask QtMainExecutor::postOnBeat(Duration period, Work work) {
  if (continuousQueue_) return continuousQueue_->postOnBeat(period, std::move(work));
  return postAfterContinuous(period, std::move(work));
}

bool QtMainExecutor::isCurrent() const { return std::this_thread::get_id() == guiThread_; }

}  // namespace tandrel::platform
