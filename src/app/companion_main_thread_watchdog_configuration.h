#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::app {

// The watchdog's settings; the defaults are the app's. Durations in seconds.
struct CompanionMainThreadWatchdogConfiguration {
  double probeInterval = 1;       // sleep between two ticks
  double hangThreshold = 10;      // silence needed before a hang is declared
  int minimumMissedTicks = 3;     // consecutive unanswered ticks needed as well
  double maximumTickGap = 3;      // a later tick means the watchdog itself was held up
  double lateTickGrace = 1;       // after a late tick, how long the main thread may still answer
  double relaunchWindow = 600;    // at most one relaunch within this window
  int sampleSeconds = 3;          // how long the trace samples
  double sampleTimeout = 20;      // longest wait for the tracer
  int keptTraceCount = 5;         // trace files kept, the new one included
  std::filesystem::path traceDirectory;          // empty: the platform's default
  std::optional<std::string> defaultsSuiteName;  // store of the relaunch stamp
  std::vector<std::string> reopenArguments;      // extra arguments of the relaunch
};

}  // namespace tandrel::app
