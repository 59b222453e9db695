#include "platform/probe/screen_recording_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tandrel::platform::probe {
namespace {

constexpr base::Logger kLog("permissions");
// Poll interval where the kernel gives no process descriptor.
constexpr std::chrono::milliseconds kWaitSlice{10};

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The child's wait status once it exited within `bound`; none otherwise.
std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::UniqueFd pidfd(openPidfd(pid));
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd.valid()) {
      pollfd entry{pidfd.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left, kWaitSlice).count() * 1000));
    }
  }
}

}  // namespace

bool runScreenRecordingProbe(const std::string& executable, std::chrono::milliseconds bound) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The app blocks its termination signals for its signal descriptor; the
  // probe must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = executable;
  std::string option(kScreenRecordingProbeOption);
  std::vector<char*> argv{program.data(), option.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    kLog.error("Cannot start the screen-recording probe: " + std::string(std::strerror(spawned)));
    return false;
  }

  if (auto status = waitWithin(pid, bound)) return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  kLog.error("The screen-recording probe did not exit within " + std::to_string(bound.count()) +
             " ms; it was stopped and counts as not granted");
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

bool screenRecordingGrantedToNewProcess() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return false;
  return runScreenRecordingProbe(executable.string());
}

}  // namespace tandrel::platform::probe
