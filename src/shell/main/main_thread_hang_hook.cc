#include "shell/main/main_thread_hang_hook.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/watchdog/watchdog_trace_writer.h"

namespace tandrel::app::hang_hook {
namespace {

constexpr int kDefaultMilliseconds = 60000;

void say(const char* format, long value) {
  std::fprintf(stderr, "tandrel-companion: ");
  std::fprintf(stderr, format, value);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::uint64_t canaryFromEnvironment() {
  const char* text = std::getenv("TANDREL_TEST_HANG_CANARY");
  return text == nullptr ? 0 : std::strtoull(text, nullptr, 10);
}

bool spinning() { return std::getenv("TANDREL_TEST_HANG_SPIN") != nullptr; }

long elapsedMilliseconds(const timespec& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

}  // namespace

// Not static and never inlined: the trace must show this frame. The canary
// stays in a local and goes in as a scalar argument, so a tracer that
// printed arguments or locals would show it. Spinning keeps this frame the
// innermost one, the frame gdb describes on attaching.
[[gnu::noinline]] void blockMainThreadForHangTest(std::uint64_t canary, long milliseconds) {
  volatile std::uint64_t kept = canary;
  if (spinning()) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (elapsedMilliseconds(start) < milliseconds) {
      for (int i = 0; i < 1000000; ++i) asm volatile("" : : "r"(canary) : "memory");
    }
    return;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // Absolute: a SIGSTOP or a tracer's stop does not lengthen the wait.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
  }
  asm volatile("" : : "r"(kept), "r"(canary) : "memory");
}

int blockHangSignal() {
  sigset_t hang;
  sigemptyset(&hang);
  sigaddset(&hang, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &hang, nullptr);
  return ::signalfd(-1, &hang, SFD_CLOEXEC | SFD_NONBLOCK);
}

void answerHangSignals(int descriptor) {
  auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [descriptor] {
    signalfd_siginfo info{};
    while (::read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const long milliseconds = info.ssi_code == SI_QUEUE && info.ssi_int > 0 ? info.ssi_int : kDefaultMilliseconds;
      say("hang hook blocks the main thread for %ld ms", milliseconds);
      blockMainThreadForHangTest(canaryFromEnvironment(), milliseconds);
      say("hang hook released the main thread after %ld ms", milliseconds);
    }
  });
  say("hang hook ready in process %ld", static_cast<long>(::getpid()));
}

std::vector<std::string> tracerFromEnvironment() {
  if (std::getenv("TANDREL_TEST_GDB_TRACER") != nullptr) return platform::watchdog::gdbTraceCommand();
  if (std::getenv("TANDREL_TEST_HANGING_TRACER") == nullptr) return {};
  return {"/usr/bin/gdb", "-nx", "-batch", "-ex", "set debuginfod enabled off", "-ex", "shell sleep 1000", "-p"};
}

}  // namespace tandrel::app::hang_hook
