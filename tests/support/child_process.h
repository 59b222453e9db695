#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

// A process the test started, ended by its own pid when the object dies
// (SIGTERM, then SIGKILL after a grace period) and also if the test process
// dies first. Its stdin and stdout are pipes when `interactive`; otherwise
// both go to /dev/null and stderr to `logPath` when given.
class ChildProcess {
 public:
  struct Options {
    bool interactive = false;
    std::string logPath;  // stderr (and stdout when not interactive)
    // A session of its own, for a child the test stops: a stopped process
    // in the test command's group gets that whole group sent SIGHUP and
    // SIGCONT by the kernel once the group is orphaned (the shell that
    // started the command exits). Such a child is killed, not asked to
    // end, when the test process dies.
    bool ownSession = false;
  };

  ChildProcess(std::vector<std::string> argv, Options options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  bool isRunning();
  pid_t pid() const { return pid_; }

  // Interactive only.
  void send(const std::string& line);
  void closeInput();
  // The first line from index `from` on that matches, read as it arrives;
  // none when the timeout passes or the output ends first. Lines stay in
  // lines() either way.
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& matches,
                                     std::chrono::milliseconds timeout, std::size_t from = 0);
  std::optional<std::string> waitForLine(const std::string& exact, std::chrono::milliseconds timeout,
                                         std::size_t from = 0);
  const std::vector<std::string>& lines() const { return lines_; }

  // Waits (bounded) for the process to exit by itself; its exit status, or
  // none while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Ends the process now; returns its exit status or -1.
  int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  bool readAvailable(int timeoutMs);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace tandrel::testing
