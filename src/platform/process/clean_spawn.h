#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::process {

// What a child's standard streams are connected to.
enum class StandardStream {
  devNull,  // /dev/null
  inherit,  // the parent's descriptor
};

struct CleanSpawnOptions {
  std::string executable;          // an absolute path; never searched in PATH
  std::vector<std::string> arguments;  // argv[1...]; argv[0] is `executable`
  StandardStream input = StandardStream::devNull;
  StandardStream output = StandardStream::devNull;
  StandardStream error = StandardStream::devNull;
  bool newSession = false;         // lead a session of its own (setsid)
};

// Starts a child that inherits the environment and nothing else the app set
// up for itself: no descriptor above 2, an empty signal mask and default
// dispositions for every signal (the app blocks its termination signals for
// its signal descriptor and ignores SIGPIPE). Returns the child's pid, or
// the errno of a failed start. Safe from any thread.
struct SpawnResult {
  pid_t pid = -1;
  int error = 0;  // 0 when started
  bool started() const { return error == 0; }
};
SpawnResult spawnClean(const CleanSpawnOptions& options);

}  // namespace tandrel::platform::process
