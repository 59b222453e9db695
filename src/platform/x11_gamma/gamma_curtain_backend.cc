#include "platform/x11_gamma/gamma_curtain_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/expected_blocking.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/process/clean_spawn.h"
#include "platform/x11_gamma/curtain_keeper.h"
#include "platform/xdg/xdg_folders.h"


namespace tandrel::platform::x11 {
namespace {

constexpr base::Logger kLog("curtain");
constexpr auto kKeeperAnswerTimeout = std::chrono::seconds(5);
constexpr const char* kUnavailable = "Unable to start Curtain Mode.";

struct Keeper {
  pid_t pid = -1;
  base::UniqueFd control;  // our end of its stdin; closing it ends the curtain
  base::UniqueFd reports;  // its stdout
};

// Starts the keeper with only its two pipes; every other descriptor of the
// companion stays closed in it, so the control pipe's end of file comes
// exactly when we close it or die.
std::optional<Keeper> spawnKeeper(const GammaCurtainPaths& paths, bool restoreOnly) {
  int control[2];
  int reports[2];
  if (pipe2(control, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(reports, O_CLOEXEC) != 0) {
    close(control[0]);
    close(control[1]);
    return std::nullopt;
  }
  // The keeper keeps stderr; its stdin and stdout are the two pipes.
  process::CleanSpawnOptions options;
  options.executable = paths.keeperExecutable;
  options.arguments = {"--display", paths.displayName, "--state", paths.stateFile};
  if (restoreOnly) options.arguments.emplace_back("--restore-only");
  options.input = process::StandardStream::given;
  options.inputDescriptor = control[0];
  options.output = process::StandardStream::given;
  options.outputDescriptor = reports[1];
  options.error = process::StandardStream::inherit;
  const process::SpawnResult spawned = process::spawnClean(options);
  const pid_t pid = spawned.pid;
  const int status = spawned.error;
  close(control[0]);
  close(reports[1]);
  if (status != 0) {
    close(control[1]);
    close(reports[0]);
    kLog.error("Cannot start the curtain keeper: " + std::string(std::strerror(status)));
    return std::nullopt;
  }
  return Keeper{pid, base::UniqueFd(control[1]), base::UniqueFd(reports[0])};
}

// The keeper's first line, or none when it said nothing in time.
std::optional<std::string> readReport(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kKeeperAnswerTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char byte;
    const ssize_t count = read(fd, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

void reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kKeeperAnswerTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kLog.error("The curtain keeper did not finish; ending it");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits on a blanked keeper's report pipe: its end of file means the keeper
// exited (it also does when it loses its X connection) and the ramps are
// back, which the handler learns at once, on this thread.
class KeeperWatch {
 public:
  KeeperWatch(int reports, std::function<void()> ended)
      : thread_([this, reports, ended = std::move(ended)] { watch(reports, ended); }) {}
  KeeperWatch(const KeeperWatch&) = delete;
  KeeperWatch& operator=(const KeeperWatch&) = delete;
  // Stops watching without a report.
  ~KeeperWatch() {
    stop_ = true;
    thread_.join();
  }

  bool hasEnded() const { return ended_; }

 private:
  void watch(int reports, const std::function<void()>& ended) {
    while (!stop_) {
      pollfd entry{reports, POLLIN, 0};
      const int ready = poll(&entry, 1, static_cast<int>(kWatchInterval.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0 || stop_) continue;
      char bytes[256];
      const ssize_t count = read(reports, bytes, sizeof(bytes));
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count > 0) continue;  // a later line; nothing is expected
      ended_ = true;
      if (!stop_ && ended) ended();
      return;
    }
  }

  static constexpr std::chrono::milliseconds kWatchInterval{50};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: starts once the flags exist
};

class GammaCurtainBackend final : public runtime::CurtainBackend {
 public:
  explicit GammaCurtainBackend(GammaCurtainPaths paths) : paths_(std::move(paths)) {}
  ~GammaCurtainBackend() override { unblank(); }

  void setEndHandler(EndHandler handler) override { endHandler_ = std::move(handler); }

  BlankResult blank() override {
    if (keeper_ && !watch_->hasEnded()) return Blanked{};
    if (keeper_) {
      // The keeper is gone; its screens are back. A new one blanks them.
      watch_.reset();
      base::expectingBlocking([&] { reap(keeper_->pid); });
      keeper_.reset();
    }
    if (paths_.stateFile.empty()) return Failed{kUnavailable};
    // The keeper answers within milliseconds; the wait is bounded.
    auto keeper = spawnKeeper(paths_, false);
    if (!keeper) return Failed{kUnavailable};
    const auto answer = base::expectingBlocking([&] { return readReport(keeper->reports.get()); });
    if (answer && answer->rfind("blanked ", 0) == 0) {
      keeper_ = std::move(keeper);
      watch_ = std::make_unique<KeeperWatch>(keeper_->reports.get(), endHandler_);
      return Blanked{};
    }
    keeper->control = base::UniqueFd();
    reap(keeper->pid);
    if (answer && *answer == "no-physical-display") return NoPhysicalDisplay{};
    if (answer && answer->rfind("error ", 0) == 0) return Failed{answer->substr(6)};
    return Failed{kUnavailable};
  }

  void unblank() override {
    if (!keeper_) return;
    watch_.reset();  // an end from here on is ours
    keeper_->control = base::UniqueFd();
    base::expectingBlocking([&] {
      readReport(keeper_->reports.get());
      reap(keeper_->pid);
    });
    keeper_.reset();
  }

 private:
  GammaCurtainPaths paths_;
  EndHandler endHandler_;
  std::optional<Keeper> keeper_;
  std::unique_ptr<KeeperWatch> watch_;  // while keeper_ holds the screens black
};

}  // namespace

std::unique_ptr<runtime::CurtainBackend> makeGammaCurtainBackend(GammaCurtainPaths paths) {
  return std::make_unique<GammaCurtainBackend>(std::move(paths));
}

bool restoreCurtainLeftovers(const GammaCurtainPaths& paths) {
  if (paths.stateFile.empty()) return false;
  auto keeper = spawnKeeper(paths, true);
  if (!keeper) return false;
  const auto answer = readReport(keeper->reports.get());
  keeper->control = base::UniqueFd();
  reap(keeper->pid);
  return answer && *answer == "restored";
}

std::string defaultCurtainStateFile(const std::string& displayName) {
  const std::filesystem::path folder = xdg::userRuntimeFolder();
  if (auto opened = xdg::openPrivateFolder(folder); !opened) {
    kLog.error("No private runtime folder (" + opened.error() + "): Curtain Mode unavailable.");
    return {};
  }
  std::string name;
  for (const char character : displayName) {
    name.push_back(std::isalnum(static_cast<unsigned char>(character)) ? character : '_');
  }
  return (folder / ("tandrel-companion-curtain-" + name)).string();
}

}  // namespace tandrel::platform::x11
