#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace tandrel::platform::watchdog {

// "main-thread-hang-20260301T120005Z-4242.txt"
std::string traceFileName(std::chrono::system_clock::time_point utc, pid_t pid);

// Deletes the oldest trace files of `folder` so that, with the one about to
// be written, `keptTraceCount` remain; other files are left alone.
void rotateTraces(const std::filesystem::path& folder, int keptTraceCount);

struct TraceSettings {
  std::filesystem::path folder;
  int sampleSeconds = 3;
  double sampleTimeout = 20;
  int keptTraceCount = 5;
  // The tracer's command, with the traced pid as its last argument; empty:
  // eu-stack, else gdb. Tests put a stand-in here, or gdb's form, which
  // takes one snapshot here too.
  std::vector<std::string> tracer;
};

// gdb's form of the tracer, used when eu-stack is missing: every thread's
// stack once, with no frame's arguments, not even in the line gdb prints
// on attaching (settings given with -ex come only after the attach).
std::vector<std::string> gdbTraceCommand();

using TraceLog = std::function<void(base::LogLevel, const std::string&)>;

// Traces this process into a new file of `settings.folder`: the tracer runs
// once a second for sampleSeconds (gdb once), never printing arguments or
// local variables, bounded from outside by timeout(1), after which this
// process is sent SIGCONT (a killed gdb can leave it stopped). Returns the
// file's name when the tracer succeeded and wrote something. Blocks the
// calling thread only, for at most sampleTimeout plus about a second.
std::optional<std::string> writeTrace(const TraceSettings& settings, const TraceLog& log);

}  // namespace tandrel::platform::watchdog
