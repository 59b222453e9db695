// tandrel-companion: the agent that makes this desktop reachable from the
// user's own devices over the tailnet. Options beginning with "--" make it
// a command-line tool instead. Runs until SIGTERM, SIGINT or SIGHUP.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QObject>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/companion_bundle_info.h"
#include "shell/command_line/companion_command_line_hook.h"
#include "shell/linux/companion_application_delegate.h"
#include "shell/linux/stop_signals.h"
#ifdef TANDREL_HANG_HOOK
#include "shell/main/main_thread_hang_hook.h"
#endif
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/posix/stream_descriptor.hpp>
#include "platform/allocator/allocator_heaps.h"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "platform/journal/journal_log_sink.h"
#include "platform/process/descriptor_limit.h"
#include "platform/process/relaunch_after_exit.h"
#include "platform/qt/qt_gui_application.h"
#include "platform/qt/qt_main_executor.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11_clipboard/xcb_clipboard_reader.h"

namespace {

using namespace tandrel;

constexpr unsigned kPoolThreads = 4;
// How long termination waits for the pool's handlers. What must last is
// written before it is acknowledged; a handler still running then (one
// waiting for a keyring prompt) is left to the process's end.
constexpr std::chrono::seconds kPoolDrainBound{3};

void printLine(const std::string& text) {
  std::fprintf(stderr, "tandrel-companion: %s\n", text.c_str());
  std::fflush(stderr);
}

// Quits the event loop on the first stop signal; the loop's aboutToQuit
// runs the termination.
void watchStopSignals(asio::posix::stream_descriptor& stopSignals, platform::QtGuiApplication& gui) {
  stopSignals.async_wait(asio::posix::stream_descriptor::wait_read, [&gui](const asio::error_code& error) {
    if (!error) gui.quit();
  });
}

// Started by systemd (the autostart units) stderr is the journal's stream,
// which JOURNAL_STREAM names as "device:inode": log natively there with
// the category as a field; started from a shell or a test, to stderr.
bool stderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat status{};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return false;
  return std::string(stream) == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed peer is an error result, not a death
  if (auto status = app::runCommandLineIfRequested(argc, argv)) return *status;

  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    printLine("needs an X session: DISPLAY is not set");
    return 1;
  }
  platform::boundAllocatorHeaps();
  platform::process::raiseDescriptorLimitToHard();
#ifdef TANDREL_HANG_HOOK
  const int hangSignal = app::hang_hook::blockHangSignal();
#endif
  // Blocked before any thread starts, so only the descriptor sees them.
  const int signalDescriptor = app::blockStopSignals();
  if (signalDescriptor < 0) {
    printLine(std::string("cannot watch for stop signals: ") + std::strerror(errno));
    return 1;
  }
  auto gui = platform::QtGuiApplication::openX11("tandrel-companion");
  if (!gui) {
    printLine("needs an X session: " + gui.error());
    ::close(signalDescriptor);
    return 1;
  }
  // The name panels, screen readers and the window class (the desktop
  // entry's StartupWMClass) show; the desktop entry and icon every window
  // is matched to.
  QGuiApplication::setApplicationName(QStringLiteral("Tandrel Companion"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quillfen.tandrel.companion"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/AppIcon.svg")));
  // Closing the last window leaves the agent running; texts are en_US.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  if (stderrIsTheJournal()) platform::installJournalLogSinkIfAvailable();
#ifdef TANDREL_HANG_HOOK
  app::hang_hook::answerHangSignals(hangSignal);
#endif

  int status = 0;
  {
    platform::IoThreadPool pool(kPoolThreads);
    auto main = std::make_unique<platform::QtMainExecutor>(pool.context());
    app::CompanionApplicationDelegate::Options options;
    options.mainExecutor = main.get();
    options.bundle = app::CompanionBundleInfo::forExecutable(platform::process::ownExecutable().value_or(std::filesystem::path()));
    options.display = display;
    auto clipboardReader = platform::x11::openXcbClipboardReader(display, *main);
    if (!clipboardReader) printLine("other applications' clipboard reads as empty: " + clipboardReader.error());
    options.pasteboard = platform::makeQtPasteboard(clipboardReader ? std::move(*clipboardReader) : nullptr);
    options.report = printLine;
    platform::QtGuiApplication& application = **gui;
    options.quit = [&application] { application.quit(); };
#ifdef TANDREL_HANG_HOOK
    options.watchdogTracer = app::hang_hook::tracerFromEnvironment();
#endif
    auto delegate = app::CompanionApplicationDelegate::create(pool, std::move(options));
    if (!delegate) {
      printLine(delegate.error());
      ::close(signalDescriptor);
      status = 1;
    } else {
      asio::posix::stream_descriptor stopSignals(pool.context(), signalDescriptor);
      watchStopSignals(stopSignals, **gui);
      app::CompanionApplicationDelegate& app = **delegate;
      QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, [&app](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) app.applicationDidBecomeActive();
      });
      QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, [&app] { app.applicationWillTerminate(); });
      QTimer::singleShot(0, [&app] { app.applicationDidFinishLaunching(); });
      (*gui)->exec();
      asio::error_code ignored;
      stopSignals.cancel(ignored);
      stopSignals.close(ignored);
      (*delegate)->releaseModel();
    }
    if (!pool.drainWithin(kPoolDrainBound)) {
      printLine("a task is still waiting (a keyring prompt?); ending without it");
      std::_Exit(status);
    }
    if (delegate) delegate->reset();
    main.reset();  // on the GUI thread, before Qt goes
  }
  gui->reset();
  return status;
}
