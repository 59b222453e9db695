/*
 * Retries a lost capture as a chain of posted steps, without blocking the executor during pauses.
 * run() creates a loop object that passes from check() through a pause to afterPause() and on to
 * afterAttempt(), which ends it or goes back to check(). Each of these steps compares the loop's
 * generation with the coordinator's, so a cancelled loop goes no further. An attempt must complete
 * on the same executor.
 */
#include "capture/screen_capture_recovery_coordinator.h"

#include "base/queue_check.h"

namespace tandrel::capture {

struct ScreenCaptureRecoveryCoordinator::Loop {
  std::uint64_t generation = 0;
  std::uint32_t displayID = 0;
  IsAsleep isAsleep;
  Attempt attempt;
  Failure failure;
  ScreenCaptureError cause;
  std::int64_t attempts = 0;
  // Counted over the whole loop; a display that wakes in between does not reset it.
  std::int64_t sleepPolls = 0;
};

std::shared_ptr<ScreenCaptureRecoveryCoordinator> ScreenCaptureRecoveryCoordinator::create(
    base::Executor& executor, Settings settings) {
  return std::shared_ptr<ScreenCaptureRecoveryCoordinator>(new ScreenCaptureRecoveryCoordinator(executor, settings));
}

void ScreenCaptureRecoveryCoordinator::run(std::uint32_t displayID, IsAsleep isAsleep, Attempt attempt,
                                           Failure failure, ScreenCaptureError cause) {
  TANDREL_CHECK_ON_QUEUE(executor_);
  if (isRecovering_) return;
  auto loop = std::make_shared<Loop>();
  loop->generation = generation_.advance();
  loop->displayID = displayID;
  loop->isAsleep = std::move(isAsleep);
  loop->attempt = std::move(attempt);
  loop->failure = std::move(failure);
  loop->cause = std::move(cause);
  isRecovering_ = true;
  check(std::move(loop));
}

void ScreenCaptureRecoveryCoordinator::cancel() {
  TANDREL_CHECK_ON_QUEUE(executor_);
  // A pause already posted still fires but finds its loop outdated, so a new run() may begin at
  // once.
  generation_.advance();
  isRecovering_ = false;
}

bool ScreenCaptureRecoveryCoordinator::isCurrent(const Loop& loop) const {
  return generation_.current == loop.generation;
}

void ScreenCaptureRecoveryCoordinator::check(std::shared_ptr<Loop> loop) {
  if (!isCurrent(*loop)) return end(*loop);
  std::weak_ptr<ScreenCaptureRecoveryCoordinator> weakSelf = weak_from_this();
  executor_.postAfter(settings_.pause, [weakSelf, loop] {
    if (auto self = weakSelf.lock()) self->afterPause(loop);
  });
}

void ScreenCaptureRecoveryCoordinator::afterPause(std::shared_ptr<Loop> loop) {
  TANDREL_CHECK_ON_QUEUE(executor_);
  if (!isCurrent(*loop)) return end(*loop);
  if (loop->isAsleep(loop->displayID)) {
    // With a limit of 600, polls 1 to 600 wait again and the 601st gives up.
    if (++loop->sleepPolls <= settings_.maximumSleepPolls) return check(std::move(loop));
    Failure failure = loop->failure;
    ScreenCaptureError cause = loop->cause;
    // Ended before reporting, so the callback sees no recovery running and may start one.
    end(*loop);
    failure(std::move(cause));
    return;
  }
  ++loop->attempts;
  std::weak_ptr<ScreenCaptureRecoveryCoordinator> weakSelf = weak_from_this();
  loop->attempt([weakSelf, loop](base::Expected<void, ScreenCaptureError> result) {
    if (auto self = weakSelf.lock()) self->afterAttempt(loop, std::move(result));
  });
}

void ScreenCaptureRecoveryCoordinator::afterAttempt(std::shared_ptr<Loop> loop,
                                                    base::Expected<void, ScreenCaptureError> result) {
  TANDREL_CHECK_ON_QUEUE(executor_);
  if (result || !isCurrent(*loop)) return end(*loop);
  const ScreenCaptureError& error = result.error();
  // A superseded attempt is retried as long as the loop itself is current. With a limit of 5, the
  // fifth failure is reported with its own error, not with `cause`.
  const bool retryable = error.isRecoverable() || error.kind == ScreenCaptureError::Kind::operationSuperseded;
  if (loop->attempts < settings_.maximumAttempts && retryable) return check(std::move(loop));
  Failure failure = loop->failure;
  end(*loop);
  failure(error);
}

void ScreenCaptureRecoveryCoordinator::end(const Loop& loop) {
  // After cancel() and a new run(), the old loop must not clear the flag of the new one.
  if (isCurrent(loop)) isRecovering_ = false;
}

}  // namespace tandrel::capture
