/*
 * Runs a loop on its own thread that posts numbered probes to the main thread and feeds the
 * answers to a hang detector on every tick. The main thread reports back only through Shared,
 * whose mutex guards the answered probe and the stop flag. When the detector declares a hang,
 * handleHang checks the relaunch window, writes a trace, checks again that the hang still stands,
 * and only then relaunches and exits.
 */
#include "app/companion_main_thread_watchdog.h"

#include <pthread.h>

#include <utility>

namespace tandrel::app {

void CompanionMainThreadWatchdog::Shared::answerProbe(std::uint64_t probe) {
  std::lock_guard lock(mutex_);
  // The answered number only grows: after 5, an answer for 4 changes nothing.
  if (probe > answeredProbe_) answeredProbe_ = probe;
}

std::uint64_t CompanionMainThreadWatchdog::Shared::answeredProbe() const {
  std::lock_guard lock(mutex_);
  return answeredProbe_;
}

bool CompanionMainThreadWatchdog::Shared::isStopped() const {
  std::lock_guard lock(mutex_);
  return isStopped_;
}

void CompanionMainThreadWatchdog::Shared::stop() {
  std::lock_guard lock(mutex_);
  isStopped_ = true;
}

CompanionMainThreadWatchdog::CompanionMainThreadWatchdog(
    CompanionMainThreadWatchdogConfiguration configuration,
    std::unique_ptr<CompanionMainThreadWatchdogEnvironment> environment, std::shared_ptr<Shared> shared)
    : configuration_(std::move(configuration)), environment_(std::move(environment)), shared_(std::move(shared)) {}

CompanionMainThreadWatchdog::~CompanionMainThreadWatchdog() {
  // The flag must be set before the join, since the loop ends only when it sees it. A std::thread
  // destroyed while still joinable would terminate the process.
  stop();
  if (thread_.joinable()) thread_.join();
}

void CompanionMainThreadWatchdog::start() {
  // The thread stays joinable after its loop has ended, so a stopped watchdog is not started again
  // by this call.
  if (thread_.joinable()) return;
  environment_->log(base::LogLevel::notice, "Main thread watchdog on: hang after " +
                                                formatSixDecimals(configuration_.hangThreshold) +
                                                " s, at most one relaunch every " +
                                                formatSixDecimals(configuration_.relaunchWindow) + " s.");
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), kThreadName);
    run();
  });
}

void CompanionMainThreadWatchdog::stop() { shared_->stop(); }

void CompanionMainThreadWatchdog::run() {
  MainThreadHangDetector detector(configuration_, environment_->uptimeNow(), environment_->expectedBlocking().epoch);
  // The first probe goes out before the first sleep, so the first tick already has an answer to
  // look for.
  environment_->postProbe(detector.probe());
  environment_->sleepUntilBeat(configuration_.probeInterval);
  while (!shared_->isStopped()) {
    const auto blocking = environment_->expectedBlocking();
    WatchdogTickReading reading;
    reading.now = environment_->uptimeNow();
    reading.answeredProbe = shared_->answeredProbe();
    reading.blockingDepth = blocking.depth;
    reading.blockingEpoch = blocking.epoch;
    // An answered probe is all a tick needs; only a silence asks whether a
    // debugger holds the process, which reads the process's status.
    reading.debuggerAttached = reading.answeredProbe < detector.probe() && environment_->isDebuggerAttached();
    const WatchdogTickAction action = detector.tick(reading);
    for (const auto& notice : action.notices) environment_->log(base::LogLevel::notice, notice);
    switch (action.kind) {
      case WatchdogTickAction::Kind::keepWaiting:
        break;
      case WatchdogTickAction::Kind::postNextProbe:
        environment_->postProbe(action.probe);
        break;
      case WatchdogTickAction::Kind::hang:
        // After a late tick the watchdog itself was held up, so the main thread may have had no
        // fair chance to answer. It gets the grace period first, and an answer within it cancels
        // the hang.
        if (action.lateTick && waitForLateAnswer(action.probe, configuration_.lateTickGrace)) {
          detector.lateTickAnswered();
        } else {
          // Measured after any grace wait, so the logged silence includes it.
          const double silence = environment_->uptimeNow() - detector.lastAnswer();
          const bool expectedWait = handleHang(action.probe, action.epochAtDetection, silence);
          // The clock is read again because writing a trace can take many seconds.
          detector.hangHandled(expectedWait, environment_->uptimeNow());
        }
        break;
    }
    environment_->sleepUntilBeat(configuration_.probeInterval);
  }
}

bool CompanionMainThreadWatchdog::waitForLateAnswer(std::uint64_t probe, double grace) {
  const double start = environment_->uptimeNow();
  while (environment_->uptimeNow() - start < grace) {
    if (shared_->answeredProbe() >= probe) return true;
    environment_->sleep(0.01);
  }
  // One last look counts an answer that came during the final sleep; with a grace of 0 it is the
  // only look.
  return shared_->answeredProbe() >= probe;
}

bool CompanionMainThreadWatchdog::handleHang(std::uint64_t probe, std::uint64_t epochAtDetection, double silence) {
  environment_->log(base::LogLevel::fault, "Main thread silent for " + formatTenths(silence) + " s.");
  const double now = environment_->wallNow();
  // A missing stamp becomes 0, which the check below treats as no earlier relaunch. With a window
  // of 600, a stamp 200 s old refuses the relaunch and one exactly 600 s old allows it.
  const double last = environment_->lastRelaunchAt().value_or(0);
  // A clock set back before the stamp (a negative difference) does not block.
  if (last > 0 && now - last >= 0 && now - last < configuration_.relaunchWindow) {
    environment_->log(base::LogLevel::error, "No relaunch: the last one was " + formatTenths(now - last) +
                                                 " s ago, at most one every " +
                                                 formatSixDecimals(configuration_.relaunchWindow) + " s.");
    return false;
  }
  const auto trace = environment_->writeTrace();
  // The trace takes time, so what justified the relaunch is checked anew from here on: stop flag,
  // debugger, answer and expected waits.
  if (shared_->isStopped() || environment_->isDebuggerAttached()) return false;
  if (shared_->answeredProbe() >= probe) {
    environment_->log(base::LogLevel::notice, "Main thread answered while the trace was written: no relaunch.");
    return false;
  }
  const auto blocking = environment_->expectedBlocking();
  // A changed epoch counts even when the depth is back to 0.
  if (blocking.depth > 0 || blocking.epoch != epochAtDetection) {
    environment_->log(base::LogLevel::notice,
                      "Main thread went into an expected wait while the trace was written: no relaunch.");
    return true;
  }
  // The relaunch is started before this process gives up: on failure it keeps running and no stamp
  // is stored, so a later hang may try again at once.
  if (!environment_->relaunch(configuration_.reopenArguments)) {
    environment_->log(base::LogLevel::error, "Could not start the relaunch: the Companion keeps running.");
    return false;
  }
  // Must come before exitProcess, which ends the process, or the next run would not know of this
  // relaunch. `now` dates from before the trace, so the window counts from there.
  environment_->storeLastRelaunchAt(now);
  environment_->log(base::LogLevel::fault, "Relaunching the Companion, trace " + trace.value_or("none") + ".");
  environment_->exitProcess(kRelaunchExitStatus);
  return false;
}

}  // namespace tandrel::app
