#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected_blocking.h"
#include "base/log.h"

namespace tandrel::app {

// Everything the watchdog thread touches outside itself. Nothing here may
// wait on the main thread: it is the thread being watched.
class CompanionMainThreadWatchdogEnvironment {
 public:
  virtual ~CompanionMainThreadWatchdogEnvironment() = default;

  virtual double uptimeNow() = 0;  // raw uptime (stops while the machine sleeps), seconds
  virtual double wallNow() = 0;    // seconds since 1970
  virtual void sleep(double seconds) = 0;
  // Sleeps until the next beat of `period` (base/beat.h), where the main
  // thread's periodic work wakes it anyway; a world without one sleeps
  // `period`.
  virtual void sleepUntilBeat(double period) { sleep(period); }

  // Asks the main thread to run `answer` (it records the probe). Never blocks.
  virtual void postProbe(std::uint64_t probe) = 0;
  virtual base::ExpectedBlocking::Snapshot expectedBlocking() = 0;
  virtual bool isDebuggerAttached() = 0;

  // The stored time of the last relaunch (0 or none when there is none).
  virtual std::optional<double> lastRelaunchAt() = 0;
  virtual void storeLastRelaunchAt(double secondsSince1970) = 0;

  // Writes a trace of the process; its file name, or none.
  virtual std::optional<std::string> writeTrace() = 0;
  virtual bool relaunch(const std::vector<std::string>& reopenArguments) = 0;
  // Ends the process at once with `status` (a fake returns).
  virtual void exitProcess(int status) = 0;

  virtual void log(base::LogLevel level, const std::string& message) = 0;
};

}  // namespace tandrel::app
