/*
 * Asks a fresh child process whether it may record the screen and reads the answer from its exit
 * status. The child is started through spawnClean, waitWithin() reaps it if it ends in time, and
 * otherwise it is killed and reaped here. Failures on the way count as not granted.
 */
#include "platform/probe/screen_recording_probe.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/process/clean_spawn.h"
#include "platform/process/relaunch_after_exit.h"

namespace tandrel::platform::probe {
namespace {

constexpr base::Logger kLog("permissions");
// Poll interval where the kernel gives no process descriptor.
constexpr std::chrono::milliseconds kWaitSlice{10};

// Gives -1 where the kernel lacks the call; waitWithin() then polls in short slices.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The child's wait status once it exited within `bound`; none otherwise.
std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::UniqueFd pidfd(openPidfd(pid));
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a child that has already exited is reaped even when no time
    // is left.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd.valid()) {
      // The remaining time was cut to whole milliseconds, so one is added: 2.7 ms left becomes 2,
      // and poll waits 3, past the deadline.
      pollfd entry{pidfd.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left, kWaitSlice).count() * 1000));
    }
  }
}

}  // namespace

bool runScreenRecordingProbe(const std::string& executable, std::chrono::milliseconds bound) {
  process::CleanSpawnOptions options;
  options.executable = executable;
  options.arguments = {std::string(kScreenRecordingProbeOption)};
  const process::SpawnResult spawned = process::spawnClean(options);
  if (!spawned.started()) {
    kLog.error("Cannot start the screen-recording probe: " + std::string(std::strerror(spawned.error)));
    return false;
  }
  const pid_t pid = spawned.pid;

  if (auto status = waitWithin(pid, bound)) return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  kLog.error("The screen-recording probe did not exit within " + std::to_string(bound.count()) +
             " ms; it was stopped and counts as not granted");
  ::kill(pid, SIGKILL);
  // Collects the killed child so that it does not stay a zombie; an interrupted wait is repeated.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

bool screenRecordingGrantedToNewProcess() {
  const auto executable = process::ownExecutable();
  return executable && runScreenRecordingProbe(executable->string());
}

}  // namespace tandrel::platform::probe
