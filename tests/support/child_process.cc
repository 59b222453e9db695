/*
 * Starts a command with fork and exec, talks to it over two pipes when asked, and collects its
 * exit status. waitFor() drives the reading: each pass pulls output through readAvailable(), which
 * cuts it into lines_, and no thread reads in between. waitForExit() and terminate() learn of an
 * exit through isRunning(), which stores the result in status_; from then on the pid is neither
 * waited for nor signalled here.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tandrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // With O_CLOEXEC the program sees only the copies dup2 makes on 0 and 1; a leftover write end
  // would keep its stdin from ever ending.
  if (options.interactive && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
  std::vector<char*> args;
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // SIGTERM lets a `timeout` wrapper pass the end on to its child. A
    // child in a session of its own is one the test stops, and a stopped
    // process only holds SIGTERM: it would outlive the test, stopped.
    prctl(PR_SET_PDEATHSIG, options.ownSession ? SIGKILL : SIGTERM);
    // The death signal covers only a parent that dies after prctl; one already gone shows as a
    // changed parent pid.
    if (getppid() != parent) _exit(127);
    if (options.ownSession) setsid();
    int null = open("/dev/null", O_RDWR);
    int log = options.logPath.empty() ? null : open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (options.interactive) {
      dup2(in[0], 0);
      dup2(out[1], 1);
    } else {
      dup2(null, 0);
      dup2(log, 1);
    }
    dup2(log, 2);
    execvp(args[0], args.data());
    // Reached only when exec failed, so started() stays true and the failure shows as exit status
    // 127.
    _exit(127);
  }
  if (options.interactive) {
    // While the parent held the child's write end, output_ would never report the end of the
    // stream.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) {
      close(input_);
      close(output_);
      input_ = output_ = -1;
    }
  }
}

ChildProcess::~ChildProcess() {
  terminate();
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

bool ChildProcess::isRunning() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Exit code 3 is stored as 3, death by a signal as -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

void ChildProcess::send(const std::string& line) {
  if (input_ < 0) return;
  std::string data = line + "\n";
  const char* cursor = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(input_, cursor, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    cursor += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

bool ChildProcess::readAvailable(int timeoutMs) {
  if (output_ < 0) return false;
  pollfd descriptor{output_, POLLIN, 0};
  int ready = poll(&descriptor, 1, timeoutMs);
  // A failed poll returns false with output_ still open, so waitFor() tries again.
  if (ready <= 0) return ready == 0;  // a timeout is not the end
  char buffer[4096];
  ssize_t n = read(output_, buffer, sizeof buffer);
  if (n <= 0) {
    close(output_);
    output_ = -1;
    return false;
  }
  partial_.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline;
  // With `ab` left over and `c\nde` read, `abc` becomes a line and `de` waits in partial_.
  while ((newline = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, newline));
    partial_.erase(0, newline + 1);
  }
  return true;
}

std::optional<std::string> ChildProcess::waitFor(const std::function<bool(const std::string&)>& matches,
                                                 std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = Clock::now() + timeout;
  std::size_t checked = from;
  while (true) {
    for (; checked < lines_.size(); ++checked) {
      if (matches(lines_[checked])) return lines_[checked];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (!readAvailable(static_cast<int>(std::min<long>(left, 100))) && output_ < 0) {
      for (; checked < lines_.size(); ++checked) {
        if (matches(lines_[checked])) return lines_[checked];
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& exact, std::chrono::milliseconds timeout,
                                                     std::size_t from) {
  return waitFor([&](const std::string& line) { return line == exact; }, timeout, from);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Empty after a timeout, and also when no process was ever started.
  return status_;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  closeInput();
  if (isRunning()) kill(pid_, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A stopped child holds SIGTERM and gets here after the full grace period; SIGKILL ends it even
  // so.
  if (isRunning()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = -1;
  }
  return status_.value_or(-1);
}

}  // namespace tandrel::testing
