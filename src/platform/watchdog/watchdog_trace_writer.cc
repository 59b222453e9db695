#include "platform/watchdog/watchdog_trace_writer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process/clean_spawn.h"

namespace tandrel::platform::watchdog {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "main-thread-hang-";
constexpr std::string_view kSuffix = ".txt";
constexpr const char* kEuStack = "/usr/bin/eu-stack";
constexpr const char* kGdb = "/usr/bin/gdb";

// $1 pid, $2 snapshots, $3 bound, $4 trace file, then the tracer without the
// pid. The tracer runs under timeout(1) in a process group of timeout's own.
// timeout returns as soon as its child, the loop's shell, dies of the TERM,
// while a tracer that handles TERM (gdb) may still be attached: the group is
// killed half a second later, and the process is sent SIGCONT only once no
// tracer is attached (or 2 s passed). The shell exits with timeout's status
// (124 or 137 when the bound stopped it).
// A trace holds the process's stack frames: only the user reads it, whatever
// the umask.
constexpr const char* kTraceScript =
    "umask 077; pid=$1; count=$2; bound=$3; file=$4; shift 4; "
    "/usr/bin/timeout -k 0.5 \"$bound\" /bin/sh -c '"
    "pid=$1; count=$2; shift 2; i=0; "
    "while [ \"$i\" -lt \"$count\" ]; do \"$@\" \"$pid\" || exit 1; i=$((i+1)); "
    "if [ \"$i\" -lt \"$count\" ]; then sleep 1; fi; done' sh \"$pid\" \"$count\" \"$@\" >\"$file\" 2>/dev/null & "
    "group=$!; wait \"$group\"; status=$?; "
    "if [ \"$status\" -eq 124 ]; then sleep 0.5; fi; kill -KILL \"-$group\" 2>/dev/null; "
    "i=0; while [ \"$i\" -lt 40 ] && ! grep -qs '^TracerPid:[[:space:]]*0$' \"/proc/$pid/status\"; do "
    "sleep 0.05; i=$((i+1)); done; "
    "kill -CONT \"$pid\" 2>/dev/null; exit $status";

bool isTraceName(const std::string& name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::string formatSeconds(const char* format, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

// The tracer and how many snapshots it takes: gdb one, however it was
// chosen, since each of its runs reads the debug information afresh.
std::pair<std::vector<std::string>, int> chooseTracer(const TraceSettings& settings) {
  if (!settings.tracer.empty()) {
    return {settings.tracer, settings.tracer == gdbTraceCommand() ? 1 : settings.sampleSeconds};
  }
  if (::access(kEuStack, X_OK) == 0) {
    // No symbol server is asked: a hang is no time to download.
    return {{"/usr/bin/env", "-u", "DEBUGINFOD_URLS", kEuStack, "-p"}, std::max(settings.sampleSeconds, 1)};
  }
  return {gdbTraceCommand(), 1};
}

// The folder, 0700 whatever the umask; one an older copy made 0755 is
// narrowed too, when it is ours.
void prepareTraceFolder(const fs::path& folder, std::error_code& error) {
  fs::create_directories(folder, error);
  struct stat status {};
  if (error || ::stat(folder.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return;
  if ((status.st_mode & 07777) != 0700) fs::permissions(folder, fs::perms::owner_all, error);
}

double steadySeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

std::vector<std::string> gdbTraceCommand() {
  return {kGdb, "-nx", "-batch", "-iex", "set print frame-arguments none", "-iex", "set debuginfod enabled off",
          "-ex", "thread apply all bt", "-p"};
}

std::string traceFileName(std::chrono::system_clock::time_point utc, pid_t pid) {
  const time_t seconds = std::chrono::system_clock::to_time_t(utc);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(kPrefix) + stamp + "-" + std::to_string(pid) + std::string(kSuffix);
}

void rotateTraces(const fs::path& folder, int keptTraceCount) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (isTraceName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Signed on purpose: more kept than present deletes nothing.
  const long keep = std::max(keptTraceCount - 1, 0);
  const long excess = static_cast<long>(names.size()) - keep;
  for (long i = 0; i < excess; ++i) fs::remove(folder / names[static_cast<std::size_t>(i)], error);
}

std::optional<std::string> writeTrace(const TraceSettings& settings, const TraceLog& log) {
  std::error_code error;
  prepareTraceFolder(settings.folder, error);
  if (!error) fs::directory_iterator(settings.folder, error);
  if (error) {
    log(base::LogLevel::error, "Trace folder unavailable: " + error.message());
    return std::nullopt;
  }
  rotateTraces(settings.folder, settings.keptTraceCount);
  const std::string name = traceFileName(std::chrono::system_clock::now(), ::getpid());
  const fs::path file = settings.folder / name;

  const auto [tracer, snapshots] = chooseTracer(settings);
  process::CleanSpawnOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", kTraceScript, "sh", std::to_string(::getpid()), std::to_string(snapshots),
                       formatSeconds("%g", settings.sampleTimeout), file.string()};
  options.arguments.insert(options.arguments.end(), tracer.begin(), tracer.end());

  // Under Yama only a named tracer and its descendants may attach; EINVAL
  // means there is no Yama, which is fine.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(::getpid()), 0, 0, 0);
  const double start = steadySeconds();
  const process::SpawnResult spawned = process::spawnClean(options);
  if (!spawned.started()) {
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    log(base::LogLevel::error, "sample did not start: " + std::string(std::strerror(spawned.error)));
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exitCode == 124 || exitCode == 137) {
    log(base::LogLevel::error, "sample still running after " + formatSeconds("%f", settings.sampleTimeout) +
                                   " s: stopped.");
  }
  const auto size = fs::file_size(file, error);
  if (exitCode == 0 && !error && size > 0) {
    log(base::LogLevel::notice, "Trace written in " + formatSeconds("%.1f", steadySeconds() - start) + " s: " + name + ".");
    return name;
  }
  log(base::LogLevel::error, "sample wrote no trace.");
  return std::nullopt;
}

}  // namespace tandrel::platform::watchdog
