#include "support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

// Reads the display number Xvfb writes to -displayfd, within `timeoutMs`.
std::optional<std::string> readDisplayNumber(int fd, int timeoutMs) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[64];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.find('\n') != std::string::npos) {
      text.erase(text.find('\n'));
      return text;
    }
  }
  return std::nullopt;
}

// Whether a listener answers on the display's socket file. Clients in
// another network namespace (the app under test) can reach the server only
// there: its abstract socket belongs to the namespace it runs in.
bool answersOnSocketFile(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

constexpr int kStartAttempts = 3;

}  // namespace

XvfbServer::XvfbServer(Options options) {
  if (!hasTool("Xvfb")) {
    failure_ = "Xvfb is not installed";
    return;
  }
  std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                     std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                         std::to_string(options.depth)};
  arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
  start(std::move(arguments));
}

XvfbServer::XvfbServer(Command command) { start(std::move(command.argv)); }

XvfbServer::XvfbServer(XvfbServer&& other) noexcept
    : pid_(other.pid_), displayName_(std::move(other.displayName_)), failure_(std::move(other.failure_)) {
  other.pid_ = -1;
  other.displayName_.reset();
}

XvfbServer XvfbServer::xorgDummy(const std::string& workFolder) {
  if (!hasTool("Xorg")) return XvfbServer(Command{{"/nonexistent-Xorg"}});
  const std::string config = workFolder + "/xorg.conf";
  const std::string text =
      "Section \"Device\"  Identifier \"d\" Driver \"dummy\" VideoRam 256000 EndSection\n"
      "Section \"Monitor\" Identifier \"m\" HorizSync 5-1000 VertRefresh 5-200 EndSection\n"
      "Section \"Screen\"  Identifier \"s\" Device \"d\" Monitor \"m\"\n"
      "  SubSection \"Display\" Virtual 4096 2160 EndSubSection\nEndSection\n";
  std::ofstream(config) << text;
  return XvfbServer(Command{{"Xorg", "-config", config, "-configdir", workFolder, "-noreset", "-nolisten", "tcp",
                             "-sharevts", "-novtswitch", "-keeptty", "-logfile", workFolder + "/Xorg.log",
                             "-displayfd", "3"}});
}

// A server that reported its display but then exits, or does not answer
// on the display's socket file, is ended and another one started: once a
// test's app could not connect to a display just reported, while three
// whole suites were starting and ending servers.
void XvfbServer::start(std::vector<std::string> arguments) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    launch(arguments);  // a copy: a second attempt needs them again
    if (!displayName_) return;
    const std::string number = displayName_->substr(1);
    bool answers = false;
    eventually(
        [&] {
          if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // reaped: its pid is nobody's to signal any more
            return true;
          }
          return answers = answersOnSocketFile(number);
        },
        std::chrono::seconds(10));
    if (answers) return;
    stop();
    displayName_.reset();
    failure_ = arguments.front() + " reported display :" + number + " but did not answer on its socket file";
  }
}

void XvfbServer::launch(std::vector<std::string> arguments) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Dies with the test process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Tests stop servers; a stopped one outside the test command's process
    // group cannot draw the kernel's SIGHUP and SIGCONT on that group when it
    // is orphaned (SIGHUP resets every X server in it).
    setsid();
    dup2(pipeFds[1], 3);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  if (pid_ < 0) {
    close(pipeFds[0]);
    failure_ = "fork failed";
    return;
  }
  const auto number = readDisplayNumber(pipeFds[0], 20000);
  close(pipeFds[0]);
  if (!number) {
    failure_ = arguments.front() + " did not report a display within 20 s";
    return;
  }
  displayName_ = ":" + *number;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGCONT);  // a test may have stopped it
  kill(pid, SIGTERM);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int XvfbServer::run(const std::string& command, std::string* output) const {
  return runShell("export DISPLAY=" + displayName() + "; " + command, output);
}

}  // namespace tandrel::testing
