#pragma once

#include <filesystem>
#include <memory>

#include "app/companion_main_thread_watchdog.h"
#include "base/executor.h"

namespace tandrel::platform::watchdog {

// The trace folder: $XDG_STATE_HOME/TandrelCompanion (~/.local/state).
std::filesystem::path defaultTraceFolder();
// The relaunch stamp's own defaults file, written only by the watchdog thread:
// $XDG_CONFIG_HOME/tandrel-companion/<suite>.json; the suite's default name
// is "watchdog".
std::filesystem::path relaunchStampFile(const std::optional<std::string>& suiteName);

struct LinuxWatchdogEnvironmentOptions {
  app::CompanionMainThreadWatchdogConfiguration configuration;
  std::vector<std::string> tracer;  // empty: eu-stack, else gdb
};

// The watchdog's environment on Linux: raw uptime is CLOCK_MONOTONIC, probes
// are posted to `mainExecutor` (answered inside nested event loops too), a
// debugger is TracerPid in /proc/self/status, the exit is _exit.
std::unique_ptr<app::CompanionMainThreadWatchdogEnvironment> makeLinuxWatchdogEnvironment(
    base::Executor& mainExecutor, std::shared_ptr<app::CompanionMainThreadWatchdog::Shared> shared,
    LinuxWatchdogEnvironmentOptions options);

// Reads TracerPid of this process; false when it cannot be read.
bool isDebuggerAttached();

}  // namespace tandrel::platform::watchdog
