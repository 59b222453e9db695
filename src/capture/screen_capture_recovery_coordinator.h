#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "base/expected.h"
#include "capture/companion_capture_lifecycle_generation.h"
#include "capture/screen_capture_error.h"

namespace tandrel::capture {

// Brings a capture back after its source went away: waits one pause,
// skips attempts while the display sleeps, then makes at most
// `maximumAttempts` attempts one pause apart. A display that sleeps for more
// than `maximumSleepPolls` pauses ends the loop with the error that began
// it, so no recovery waits forever. One loop at a time; cancel() makes a
// running loop end silently at its next check.
// Runs on `executor` (the pipeline's main executor). Shared: pauses hold it
// weakly.
class ScreenCaptureRecoveryCoordinator
    : public std::enable_shared_from_this<ScreenCaptureRecoveryCoordinator> {
 public:
  using AttemptCompletion = std::function<void(base::Expected<void, ScreenCaptureError>)>;
  using Attempt = std::function<void(AttemptCompletion)>;
  using Failure = std::function<void(ScreenCaptureError)>;
  using IsAsleep = std::function<bool(std::uint32_t displayID)>;

  struct Settings {
    std::int64_t maximumAttempts = 5;
    std::chrono::nanoseconds pause = std::chrono::seconds(1);
    std::int64_t maximumSleepPolls = 600;  // ten minutes at one pause a second
  };

  static std::shared_ptr<ScreenCaptureRecoveryCoordinator> create(base::Executor& executor, Settings settings);
  ScreenCaptureRecoveryCoordinator(const ScreenCaptureRecoveryCoordinator&) = delete;
  ScreenCaptureRecoveryCoordinator& operator=(const ScreenCaptureRecoveryCoordinator&) = delete;

  // Starts the loop unless one runs. `cause` is reported when the display
  // sleeps too long.
  void run(std::uint32_t displayID, IsAsleep isAsleep, Attempt attempt, Failure failure, ScreenCaptureError cause);
  void cancel();

  bool isRecovering() const { return isRecovering_; }
  std::uint64_t generation() const { return generation_.current; }
  const Settings& settings() const { return settings_; }

 private:
  struct Loop;

  ScreenCaptureRecoveryCoordinator(base::Executor& executor, Settings settings)
      : executor_(executor), settings_(settings) {}
  bool isCurrent(const Loop& loop) const;
  void check(std::shared_ptr<Loop> loop);
  void afterPause(std::shared_ptr<Loop> loop);
  void afterAttempt(std::shared_ptr<Loop> loop, base::Expected<void, ScreenCaptureError> result);
  void end(const Loop& loop);

  base::Executor& executor_;  // the pipeline's main executor; outlives this
  const Settings settings_;
  CompanionCaptureLifecycleGeneration generation_;
  bool isRecovering_ = false;
};

}  // namespace tandrel::capture
