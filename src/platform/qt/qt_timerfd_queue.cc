/*
 * Runs delayed work on the GUI thread by letting Qt's event loop watch a timerfd. Posting threads
 * add entries to the schedule under the mutex; when the descriptor becomes readable, the notifier
 * calls fire, which takes the due entries and runs them.
 */
#include "platform/qt/qt_timerfd_queue.h"

#include <QSocketNotifier>

#include <vector>

namespace tandrel::platform {

std::unique_ptr<QtTimerfdQueue> QtTimerfdQueue::create(clockid_t clock) {
  auto schedule = TimerfdSchedule::create(clock);
  if (!schedule) return nullptr;
  return std::unique_ptr<QtTimerfdQueue>(new QtTimerfdQueue(std::move(*schedule)));
}

QtTimerfdQueue::QtTimerfdQueue(TimerfdSchedule schedule)
    : schedule_(std::move(schedule)),
      notifier_(std::make_unique<QSocketNotifier>(schedule_.descriptor(), QSocketNotifier::Read)) {
  // The notifier is also the connection's context, so resetting it ends the calls into `this`.
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { fire(); });
}

QtTimerfdQueue::~QtTimerfdQueue() { shutdown(); }

base::DelayedTask QtTimerfdQueue::postAfter(base::Executor::Duration delay, base::Executor::Work work) {
  std::lock_guard lock(mutex_);
  return schedule_.add(delay, std::move(work));
}

base::DelayedTask QtTimerfdQueue::postOnBeat(base::Executor::Duration period, base::Executor::Work work) {
  std::lock_guard lock(mutex_);
  return schedule_.addOnBeat(period, std::move(work));
}

void QtTimerfdQueue::shutdown() {
  // The notifier goes before the descriptor it watches.
  notifier_.reset();
  std::lock_guard lock(mutex_);
  schedule_.close();
}

void QtTimerfdQueue::fire() {
  // Due entries move to a local list so that they run unlocked; work that posts again would
  // otherwise deadlock on mutex_.
  std::vector<TimerfdSchedule::Entry> due;
  {
    std::lock_guard lock(mutex_);
    due = schedule_.takeDue();
  }
  // `cancelled` is written on the GUI thread only, so no lock is needed.
  TimerfdSchedule::run(due);
}

}  // namespace tandrel::platform
