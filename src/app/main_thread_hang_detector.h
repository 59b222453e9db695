#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/companion_main_thread_watchdog_configuration.h"

namespace tandrel::app {

// What the watchdog read at one tick.
struct WatchdogTickReading {
  double now = 0;                   // raw uptime, seconds
  std::uint64_t answeredProbe = 0;  // the highest probe the main thread ran
  std::int64_t blockingDepth = 0;   // expected-blocking calls in progress
  std::uint64_t blockingEpoch = 0;  // how often the depth went back to 0
  bool debuggerAttached = false;
};

// What the watchdog does after one tick.
struct WatchdogTickAction {
  enum class Kind {
    keepWaiting,    // sleep and tick again
    postNextProbe,  // the probe was answered: post `probe`, then sleep
    hang,           // handle a hang of probe `probe` (see lateTick)
  };
  Kind kind = Kind::keepWaiting;
  std::uint64_t probe = 0;
  // For a hang: the watchdog's own tick came late, so the main thread gets
  // the grace to answer first.
  bool lateTick = false;
  std::uint64_t epochAtDetection = 0;
  std::vector<std::string> notices;  // lines to log at the default level
};

// The watchdog's decisions, one tick at a time, without clocks, threads or
// side effects: the runner reads, calls tick(), acts, and reports the
// outcome of a hang back.
class MainThreadHangDetector {
 public:
  // `startTime` is when probe 1 was posted.
  MainThreadHangDetector(const CompanionMainThreadWatchdogConfiguration& configuration, double startTime,
                         std::uint64_t startEpoch);

  WatchdogTickAction tick(const WatchdogTickReading& reading);

  // After a late tick the main thread answered within the grace: no hang.
  void lateTickAnswered();
  // A hang was handled: `expectedWait` when the main thread went into an
  // expected wait meanwhile (counting starts afresh), else nothing more is
  // handled until the main thread answers.
  void hangHandled(bool expectedWait, double now);

  std::uint64_t probe() const { return probe_; }
  double lastAnswer() const { return lastAnswer_; }

 private:
  CompanionMainThreadWatchdogConfiguration configuration_;
  std::uint64_t probe_ = 1;
  double lastAnswer_;
  double lastTick_;
  std::uint64_t lastEpoch_;
  int missed_ = 0;
  bool hangReported_ = false;
  bool suppress_ = false;
  std::optional<double> waitStart_;
};

// "%.1f", as the log lines write durations.
std::string formatTenths(double seconds);
// "%f", as the log lines write settings (600 → "600.000000").
std::string formatSixDecimals(double seconds);

}  // namespace tandrel::app
