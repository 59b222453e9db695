#include "platform/x11_gamma/curtain_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_gamma/crtc_gamma.h"

namespace tandrel::platform::x11 {
namespace {

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // nobody listens any more; the work goes on
    written += static_cast<std::size_t>(count);
  }
}

constexpr base::Logger kLog("curtain");

// Our own regular file at `path`, never through a link: what another user
// planted there (ramps that black out the screens, a lock that stops every
// curtain) is ignored and logged. None when there is no file of ours.
base::UniqueFd openOwnFile(const std::string& path, int flags) {
  base::UniqueFd fd(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) kLog.error("Curtain file " + path + " is a link: ignored.");
    if (errno == EACCES) kLog.error("Curtain file " + path + " was not written by this user: ignored.");
    return {};
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    kLog.error("Curtain file " + path + " was not written by this user: ignored.");
    return {};
  }
  return fd;
}

std::optional<std::string> readOwnFile(const std::string& path) {
  const base::UniqueFd fd = openOwnFile(path, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// The lock file, ours: one we did not write is replaced.
base::UniqueFd openLockFile(const std::string& path) {
  if (auto fd = openOwnFile(path, O_RDWR | O_CREAT); fd.valid()) return fd;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return {};
  return base::UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Temp file, fsync, rename: a crash leaves the old state or the new one.
bool writeStateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  // A new file, so none planted before takes our ramps.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return false;
  base::UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(fd.get(), text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  if (fsync(fd.get()) != 0) return false;
  return rename(temporary.c_str(), path.c_str()) == 0;
}

class Keeper {
 public:
  Keeper(std::shared_ptr<XcbConnection> connection, std::string stateFile)
      : connection_(std::move(connection)), stateFile_(std::move(stateFile)) {}

  // Puts back what a killed keeper saved; the file goes once that is done.
  void restoreLeftovers() {
    const auto text = readOwnFile(stateFile_);
    if (!text) return;
    if (const auto ramps = parseGammaRamps(*text)) {
      for (const auto& ramp : *ramps) writeCrtcGammaRamp(connection_->get(), ramp);
    }
    unlink(stateFile_.c_str());
  }

  // Saves the ramps of screens not seen before and blacks out every saved
  // one that is active now. The number of black screens, or the error.
  base::Expected<std::size_t, std::string> blankActiveScreens() {
    auto active = readActiveCrtcGammaRamps(connection_->get(), connection_->root());
    if (!active) return base::unexpected(active.error());
    bool learned = false;
    for (auto& ramp : active.value()) {
      if (saved_.count(ramp.crtc) == 0) {
        saved_.emplace(ramp.crtc, ramp);
        learned = true;
      }
    }
    if (learned) {
      std::vector<CrtcGammaRamp> ramps;
      for (const auto& [crtc, ramp] : saved_) ramps.push_back(ramp);
      if (!writeStateFile(stateFile_, serializeGammaRamps(ramps))) {
        return base::unexpected(std::string("Cannot save the screens' gamma for the curtain."));
      }
    }
    std::size_t black = 0;
    for (const auto& ramp : active.value()) {
      if (writeCrtcGammaRamp(connection_->get(), zeroed(saved_.at(ramp.crtc)))) ++black;
    }
    return black;
  }

  void restore() {
    for (const auto& [crtc, ramp] : saved_) writeCrtcGammaRamp(connection_->get(), ramp);
    xcb_flush(connection_->get());
    unlink(stateFile_.c_str());
    saved_.clear();
  }

 private:
  std::shared_ptr<XcbConnection> connection_;
  std::string stateFile_;
  std::map<std::uint32_t, CrtcGammaRamp> saved_;
};

base::UniqueFd blockedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return base::UniqueFd(signalfd(-1, &signals, SFD_CLOEXEC));
}

bool drainRandrEvents(xcb_connection_t* connection) {
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
    changed = true;
    std::free(event);
  }
  return changed;
}

}  // namespace

int runCurtainKeeper(const CurtainKeeperOptions& options, int controlFd, int reportFd) {
  const base::UniqueFd signals = blockedSignals();
  auto opened = XcbConnection::open(options.displayName);
  if (!opened) {
    report(reportFd, "error " + opened.error());
    return kCurtainKeeperFailed;
  }
  const auto connection = opened.value();
  if (!connection->hasExtension("RANDR")) {
    report(reportFd, "no-physical-display");
    return kCurtainKeeperNoPhysicalDisplay;
  }
  // One keeper per display: a second one would take the first one's saved
  // ramps for leftovers.
  const std::string lockPath = options.stateFile + ".lock";
  base::UniqueFd lock = openLockFile(lockPath);
  if (!lock.valid() || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    report(reportFd, "error Another curtain keeper is running for this display.");
    return kCurtainKeeperFailed;
  }

  Keeper keeper(connection, options.stateFile);
  keeper.restoreLeftovers();
  if (options.restoreOnly) {
    xcb_flush(connection->get());
    report(reportFd, "restored");
    return 0;
  }

  xcb_randr_select_input(connection->get(), connection->root(),
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  xcb_flush(connection->get());
  auto blanked = keeper.blankActiveScreens();
  if (!blanked) {
    keeper.restore();
    report(reportFd, "error " + blanked.error());
    return kCurtainKeeperFailed;
  }
  if (blanked.value() == 0) {
    keeper.restore();
    report(reportFd, "no-physical-display");
    return kCurtainKeeperNoPhysicalDisplay;
  }
  xcb_flush(connection->get());
  report(reportFd, "blanked " + std::to_string(blanked.value()));

  pollfd watched[3] = {{controlFd, POLLIN, 0}, {xcb_get_file_descriptor(connection->get()), POLLIN, 0},
                       {signals.get(), POLLIN, 0}};
  for (;;) {
    // A screen connected while the curtain is up goes black as well. Events
    // that came in while blanking waited for its replies sit in xcb's queue,
    // not on the socket: drained before every poll, which would not wake.
    if (drainRandrEvents(connection->get())) {
      keeper.blankActiveScreens();
      xcb_flush(connection->get());
      continue;
    }
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) {
      char byte;
      const ssize_t count = read(controlFd, &byte, 1);
      if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) break;  // the companion let go
    }
    if (watched[2].revents != 0) break;
    // The server gone takes its ramps with it; its events are drained above.
    if (watched[1].revents != 0 && connection->hasFailed()) return 0;
  }
  keeper.restore();
  report(reportFd, "restored");
  return 0;
}

}  // namespace tandrel::platform::x11
