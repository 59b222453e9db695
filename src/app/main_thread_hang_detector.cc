/*
 * Decides from periodic readings whether the main thread hangs. Each tick() first follows expected
 * waits, then takes an answered probe as proof of life and asks for the next one, and otherwise
 * counts a miss unless a debugger or a wait explains the silence. After a reported hang the runner
 * calls hangHandled(), which either restarts the count or mutes further reports until there is
 * progress.
 */
#include "app/main_thread_hang_detector.h"

#include <cstdio>

namespace tandrel::app {

std::string formatTenths(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::string formatSixDecimals(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", seconds);
  return text;
}

MainThreadHangDetector::MainThreadHangDetector(const CompanionMainThreadWatchdogConfiguration& configuration,
                                               double startTime, std::uint64_t startEpoch)
    : configuration_(configuration), lastAnswer_(startTime), lastTick_(startTime), lastEpoch_(startEpoch) {}

WatchdogTickAction MainThreadHangDetector::tick(const WatchdogTickReading& reading) {
  WatchdogTickAction action;
  const double now = reading.now;
  bool progress;
  if (reading.blockingDepth <= 0) {
    // A changed epoch means a wait ended since the last recorded reading, so the main thread was
    // moving even though no tick saw the wait.
    progress = reading.blockingEpoch != lastEpoch_;
    if (waitStart_ && now - *waitStart_ >= configuration_.hangThreshold) {
      action.notices.push_back("Main thread back from an expected wait of about " + formatTenths(now - *waitStart_) +
                               " s (keyring, clipboard): not a hang.");
    }
    waitStart_.reset();
  } else {
    // The wait began somewhere after the last sign of life, so its logged length is approximate
    // and may be too long.
    if (!waitStart_) waitStart_ = lastAnswer_;
    progress = true;
  }

  if (reading.answeredProbe >= probe_) {
    if (hangReported_) action.notices.push_back("Main thread answering again after " + formatTenths(now - lastAnswer_) + " s.");
    missed_ = 0;
    hangReported_ = false;
    suppress_ = false;
    ++probe_;
    lastAnswer_ = now;
    lastTick_ = now;
    action.kind = WatchdogTickAction::Kind::postNextProbe;
    action.probe = probe_;
    return action;
  }

  if (reading.debuggerAttached) {
    lastAnswer_ = now;
    missed_ = 0;
  } else if (progress) {
    lastAnswer_ = now;
    missed_ = 0;
    hangReported_ = false;
    suppress_ = false;
  } else {
    ++missed_;
    // Both limits must be met. With a minimum of 3 ticks and a threshold of 2 s, three misses
    // within 1.5 s are not yet a hang.
    if (!suppress_ && missed_ >= configuration_.minimumMissedTicks && now - lastAnswer_ >= configuration_.hangThreshold) {
      action.kind = WatchdogTickAction::Kind::hang;
      action.probe = probe_;
      // A long gap between ticks suggests that the watchdog was held up too, not just the main
      // thread.
      action.lateTick = now - lastTick_ > configuration_.maximumTickGap;
      action.epochAtDetection = reading.blockingEpoch;
    }
  }
  lastEpoch_ = reading.blockingEpoch;
  lastTick_ = now;
  return action;
}

void MainThreadHangDetector::lateTickAnswered() { suppress_ = false; }

void MainThreadHangDetector::hangHandled(bool expectedWait, double now) {
  hangReported_ = true;
  if (expectedWait) {
    lastAnswer_ = now;
    missed_ = 0;
    hangReported_ = false;
    suppress_ = false;
  } else {
    suppress_ = true;
  }
}

}  // namespace tandrel::app
