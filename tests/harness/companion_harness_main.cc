// tandrel-companion-harness --state DIR --port N [--no-bonjour] [--stop-when-stdin-closes]
//
// Runs the companion's listener, runtime, pairing and identity with every
// file below DIR, opens a pairing invitation once it listens and prints one
// JSON line on stdout:
//   {"addresses":[...],"code":"123456","fingerprint":"AB:..","invitationID":"..","port":N}
// With an X display in $DISPLAY the main executor is Qt's event loop on the
// main thread and the clipboard is the display's; otherwise the clipboard
// is an in-memory stand-in.
// Runs until SIGTERM (or SIGINT, SIGHUP), or with --stop-when-stdin-closes
// until stdin closes, then stops the listener and exits 0. Status and errors go to stderr; the exit is
// non-zero only when it cannot run at all.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/stop_signals.h"
#include "harness/companion_harness.h"
#include "harness/harness_options.h"
#include "harness/harness_state_folder.h"
#include "platform/allocator/allocator_heaps.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "platform/qt/qt_gui_application.h"
#include "platform/qt/qt_main_executor.h"
#include "platform/qt/qt_pasteboard.h"

namespace {

using namespace tandrel;

constexpr unsigned kPoolThreads = 4;

void printError(const std::string& text) {
  std::fprintf(stderr, "tandrel-companion-harness: %s\n", text.c_str());
  std::fflush(stderr);
}

// Why the main thread should stop waiting; set once from any thread.
class StopReason {
 public:
  StopReason() : wake_(::eventfd(0, EFD_CLOEXEC)) {}
  ~StopReason() {
    if (wake_ >= 0) ::close(wake_);
  }
  StopReason(const StopReason&) = delete;
  StopReason& operator=(const StopReason&) = delete;

  int descriptor() const { return wake_; }
  void fatal(std::string reason) {
    {
      std::lock_guard guard(mutex_);
      if (!fatal_) fatal_ = std::move(reason);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }
  std::optional<std::string> fatalReason() {
    std::lock_guard guard(mutex_);
    return fatal_;
  }

 private:
  int wake_;
  std::mutex mutex_;
  std::optional<std::string> fatal_;  // guarded by mutex_
};

// Blocks until a stop signal comes, `reason` is woken or, when watched,
// stdin closes.
void waitForStop(int signals, StopReason& reason, bool watchStdin) {
  while (true) {
    // A negative descriptor is skipped by poll.
    pollfd descriptors[] = {
        {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}, {signals, POLLIN, 0}, {reason.descriptor(), POLLIN, 0}};
    if (::poll(descriptors, 3, -1) < 0) {
      if (errno == EINTR) continue;
      printError(std::string("cannot wait: ") + std::strerror(errno));
      return;
    }
    if (descriptors[1].revents != 0 || descriptors[2].revents != 0) return;
    if (descriptors[0].revents != 0) {
      // Whatever is typed is ignored; the end of the input ends the harness.
      char buffer[256];
      const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN) || (descriptors[0].revents & POLLNVAL)) {
        return;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  tandrel::platform::boundAllocatorHeaps();
  auto options = testing::parseHarnessOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    printError(options.error());
    return 2;
  }
  // One X display serves capture, input, the clipboard and the curtain:
  // --display names it, else $DISPLAY.
  if (!options->display.empty()) {
    ::setenv("DISPLAY", options->display.c_str(), 1);
  } else if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    options->display = display;
  }
  auto paths = testing::prepareStateFolder(options->stateFolder);
  if (!paths) {
    printError(paths.error());
    return 1;
  }

  // Stop signals are read from a descriptor on this thread; blocked before
  // the pool's threads start, so none of them takes one.
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout must not kill us mid-shutdown
  const int signals = app::blockStopSignals();
  StopReason reason;
  if (signals < 0 || reason.descriptor() < 0) {
    printError(std::string("cannot watch for signals: ") + std::strerror(errno));
    return 1;
  }

  platform::IoThreadPool pool(kPoolThreads);
  std::unique_ptr<platform::QtGuiApplication> gui;
  testing::CompanionHarness::Desktop desktop;
  if (auto opened = platform::QtGuiApplication::openX11("tandrel-companion-harness")) {
    gui = std::move(*opened);
    desktop.mainExecutor = std::make_unique<platform::QtMainExecutor>(pool.context());
    desktop.pasteboard = platform::makeQtPasteboard();
  } else if (std::getenv("DISPLAY") != nullptr) {
    printError("no desktop, the clipboard stays in memory: " + opened.error());
  }
  testing::CompanionHarness::Reports reports;
  reports.announce = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  reports.status = [](const std::string& line) { printError(line); };
  reports.fatal = [&reason](const std::string& text) { reason.fatal(text); };
  auto harness = testing::CompanionHarness::create(pool, *options, *paths, std::move(reports), std::move(desktop));
  harness->start();

  if (gui) {
    // The main thread runs Qt's loop; the wait and the shutdown, which
    // needs that loop, happen beside it.
    std::thread waiter([&] {
      waitForStop(signals, reason, options->stopWhenStdinCloses);
      harness->shutdown();
      gui->quit();
    });
    gui->exec();
    waiter.join();
  } else {
    waitForStop(signals, reason, options->stopWhenStdinCloses);
    harness->shutdown();
  }
  pool.drain();
  harness.reset();  // its Qt executor goes on the GUI thread, before Qt
  gui.reset();
  ::close(signals);
  if (auto fatal = reason.fatalReason()) {
    printError(*fatal);
    return 1;
  }
  return 0;
}
