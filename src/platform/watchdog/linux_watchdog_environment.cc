/*
 * Supplies the main-thread watchdog with clocks, sleeps, probes, a stored relaunch time, traces
 * and a way to relaunch and exit. A probe is posted to the main executor, and its answer comes
 * back through the state shared with the watchdog. Log lines go through WatchdogLog, so as not to
 * wait for a lock that a hung main thread may hold.
 */
#include "platform/watchdog/linux_watchdog_environment.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/beat.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/process/relaunch_after_exit.h"
#include "platform/watchdog/watchdog_log.h"
#include "platform/watchdog/watchdog_trace_writer.h"
#include "platform/xdg/xdg_folders.h"

namespace tandrel::platform::watchdog {
namespace {

constexpr std::string_view kStampKey = "watchdog.lastRelaunchAt";

// Seconds with a fraction: 12 s and 500000000 ns give 12.5.
double readClock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class LinuxWatchdogEnvironment final : public app::CompanionMainThreadWatchdogEnvironment {
 public:
  // stamps_ is built from the member options_, since the parameter has been moved from by then.
  // This relies on options_ being declared before stamps_.
  LinuxWatchdogEnvironment(base::Executor& mainExecutor, std::shared_ptr<app::CompanionMainThreadWatchdog::Shared> shared,
                           LinuxWatchdogEnvironmentOptions options)
      : mainExecutor_(mainExecutor),
        shared_(std::move(shared)),
        options_(std::move(options)),
        stamps_(relaunchStampFile(options_.configuration.defaultsSuiteName)) {
    if (options_.configuration.traceDirectory.empty()) options_.configuration.traceDirectory = defaultTraceFolder();
  }

  // CLOCK_MONOTONIC stands still during suspend on Linux, so time spent asleep does not look like
  // a hang.
  double uptimeNow() override { return readClock(CLOCK_MONOTONIC); }
  // Wall time can jump when the clock is set, but unlike uptime it stays comparable across
  // reboots.
  double wallNow() override { return readClock(CLOCK_REALTIME); }

  // Splits a non-negative duration: 2.25 becomes 2 s and 250000000 ns.
  void sleep(double seconds) override {
    timespec duration{};
    duration.tv_sec = static_cast<time_t>(seconds);
    duration.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // A signal leaves the remaining time in `duration`, so the next round sleeps only the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &duration, &duration) == EINTR) {
    }
  }

  // On the main executor's beat (CLOCK_BOOTTIME), so the probe comes while
  // the main thread is awake for its periodic work.
  void sleepUntilBeat(double period) override {
    using namespace std::chrono;
    // The wait below must use this same clock, because `until` is an absolute time on it.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const nanoseconds due = base::nextBeat(seconds(now.tv_sec) + nanoseconds(now.tv_nsec),
                                           duration_cast<nanoseconds>(duration<double>(period)));
    timespec until{};
    until.tv_sec = static_cast<time_t>(duration_cast<seconds>(due).count());
    until.tv_nsec = static_cast<long>((due - duration_cast<seconds>(due)).count());
    // The deadline is absolute, so a wait cut short by a signal restarts unchanged and does not
    // drift.
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  void postProbe(std::uint64_t probe) override {
    // A probe may sit in the queue of a hung main thread for long. The weak pointer keeps it from
    // extending the shared state's life, and a late probe then does nothing.
    std::weak_ptr<app::CompanionMainThreadWatchdog::Shared> weak = shared_;
    mainExecutor_.post([weak, probe] {
      if (auto shared = weak.lock()) shared->answerProbe(probe);
    });
  }

  base::ExpectedBlocking::Snapshot expectedBlocking() override { return base::ExpectedBlocking::shared().snapshot(); }
  // The qualified name reaches the free function; unqualified, the call would find this method and
  // recurse.
  bool isDebuggerAttached() override { return watchdog::isDebuggerAttached(); }

  // A missing stamp and one that is not a double both read as no earlier relaunch.
  std::optional<double> lastRelaunchAt() override {
    const auto value = stamps_.value(kStampKey);
    if (!value) return std::nullopt;
    if (const double* seconds = std::get_if<double>(&*value)) return *seconds;
    return std::nullopt;
  }

  void storeLastRelaunchAt(double seconds) override {
    // Its own file: a failure here writes nothing anywhere else.
    if (!stamps_.setValue(kStampKey, seconds)) log(base::LogLevel::error, "Relaunch time not stored.");
  }

  // Blocks until the tracing script has ended and gives the file's name without its folder, or
  // nullopt on failure. The callback is used only during the call, so capturing `this` is enough.
  std::optional<std::string> writeTrace() override {
    TraceSettings settings;
    settings.folder = options_.configuration.traceDirectory;
    settings.sampleSeconds = options_.configuration.sampleSeconds;
    settings.sampleTimeout = options_.configuration.sampleTimeout;
    settings.keptTraceCount = options_.configuration.keptTraceCount;
    settings.tracer = options_.tracer;
    return watchdog::writeTrace(settings, [this](base::LogLevel level, const std::string& text) { log(level, text); });
  }

  bool relaunch(const std::vector<std::string>& reopenArguments) override {
    return process::relaunchAfterExit(reopenArguments);
  }

  // _exit skips atexit handlers and static destructors, which could wait on the hung main thread.
  void exitProcess(int status) override { ::_exit(status); }

  void log(base::LogLevel level, const std::string& message) override { log_.write(level, message); }

 private:
  base::Executor& mainExecutor_;  // the app's main executor; outlives the watchdog
  const std::shared_ptr<app::CompanionMainThreadWatchdog::Shared> shared_;
  LinuxWatchdogEnvironmentOptions options_;
  JsonFileUserDefaults stamps_;  // used by the watchdog thread only
  WatchdogLog log_;
};

}  // namespace

std::filesystem::path defaultTraceFolder() { return xdg::userStateFolder() / "TandrelCompanion"; }

// No suite, an empty one or one such as "a/b" falls back to watchdog.json.
std::filesystem::path relaunchStampFile(const std::optional<std::string>& suiteName) {
  std::string name = suiteName.value_or("watchdog");
  // A suite name is a file name, never a path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") name = "watchdog";
  // The suffix is appended rather than set as an extension, so a suite "a.b" gives "a.b.json".
  return xdg::userConfigFolder() / "tandrel-companion" / (name + ".json");
}

bool isDebuggerAttached() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  // One byte is kept free for the terminator that strstr needs.
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (length <= 0) return false;
  buffer[length] = '\0';
  // The leading newline matches the field only at the start of a line.
  const char* field = std::strstr(buffer, "\nTracerPid:");
  if (!field) return false;
  // strtol skips the whitespace after the colon: a value of 0 means no tracer, while 4312 would be
  // the tracer's pid and gives true.
  return std::strtol(field + std::strlen("\nTracerPid:"), nullptr, 10) != 0;
}

std::unique_ptr<app::CompanionMainThreadWatchdogEnvironment> makeLinuxWatchdogEnvironment(
    base::Executor& mainExecutor, std::shared_ptr<app::CompanionMainThreadWatchdog::Shared> shared,
    LinuxWatchdogEnvironmentOptions options) {
  return std::make_unique<LinuxWatchdogEnvironment>(mainExecutor, std::move(shared), std::move(options));
}

}  // namespace tandrel::platform::watchdog
