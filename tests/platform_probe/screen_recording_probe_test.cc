#include "platform/probe/screen_recording_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "app/companion_permission_monitor.h"
#include "base/expected_blocking.h"
#include "base/manual_executor.h"
#include "platform/x11_permission/x11_permission_backend.h"
#include "support/scoped_environment.h"
#include "support/test_environment.h"
#include "support/process_self_report.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::probe {
namespace {

using namespace std::chrono_literals;

using Report = testing::ProcessSelfReport;

class ScreenRecordingProbeTest : public ::testing::Test {
 protected:
  void answer(const char* mode) const { mode_.set(mode); }

  Report report() const { return testing::parseProcessSelfReport(testing::readFile(reportPath_)); }

  // Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
  // ESRCH shows that the child was reaped as well as dead.
  static bool isGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // The order of these members matters: the path is built from the folder, and the variable from
  // the path.
  testing::TempDir folder_;
  std::string reportPath_ = (folder_.path() / "report").string();
  testing::ScopedEnvironment report_{"TANDREL_PROBE_REPORT", reportPath_.c_str()};
  testing::ScopedEnvironment mode_{"TANDREL_PROBE_STAND_IN", nullptr};
};

TEST_F(ScreenRecordingProbeTest, TheExitStatusOfTheNewProcessIsTheAnswer) {
  struct Case {
    const char* mode;
    bool granted;
  };
  // "abort" ends by a signal and so has no exit status at all, which must count as not granted.
  for (const Case& c : {Case{"grant", true}, Case{"deny", false}, Case{"abort", false}}) {
    SCOPED_TRACE(c.mode);
    answer(c.mode);
    EXPECT_EQ(runScreenRecordingProbe(TANDREL_PROBE_STAND_IN, 3s), c.granted);
    // Each child truncates the report file when it opens it, so this is the report of the current
    // round.
    const Report started = report();
    EXPECT_EQ(started.arguments, std::vector<std::string>{"--screen-recording-probe"});
    EXPECT_TRUE(isGone(started.pid)) << "reaped";
  }
  EXPECT_FALSE(runScreenRecordingProbe((folder_.path() / "missing").string(), 3s)) << "a launch error";
}

TEST_F(ScreenRecordingProbeTest, TheChildHasOnlyTheNullDeviceAndNoBlockedSignals) {
  // A descriptor without close-on-exec, and blocked termination signals, as
  // the app holds them.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off, so the child would inherit 57 as well. The high number shows
  // whether descriptors well above the first few are closed too.
  const int high = ::dup2(leaked, 57);
  sigset_t termination;
  sigset_t previous;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGHUP);
  // A blocked signal mask passes through fork and exec, so the child would start with these
  // blocked unless the probe resets it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termination, &previous), 0);
  // exec resets handlers to the default but keeps ignored signals ignored, so this too would reach
  // the child.
  const auto pipeDisposition = ::signal(SIGPIPE, SIG_IGN);

  answer("grant");
  // The result is only stored here. The signal state and descriptors are put back before anything
  // is checked, so a failing check cannot leave them changed for later tests.
  const bool granted = runScreenRecordingProbe(TANDREL_PROBE_STAND_IN, 3s);
  ::signal(SIGPIPE, pipeDisposition);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(high);
  ::close(leaked);

  EXPECT_TRUE(granted);
  const Report started = report();
  EXPECT_EQ(started.descriptors,
            (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));
  EXPECT_EQ(started.blockedSignals, "0000000000000000");
  // The standard signals; the C library keeps its own above them.
  EXPECT_EQ(started.ignoredStandardSignals(), 0U) << started.ignoredSignals;
}

// The bound mends an unbounded wait on the main thread: a probe that never
// exits counts as not granted, is killed and reaped, and the wait is
// announced as expected blocking meanwhile.
TEST_F(ScreenRecordingProbeTest, AProbeThatNeverExitsIsStoppedAtTheBoundWhileTheMainThreadExpectsBlocking) {
  ASSERT_TRUE(base::isMainThread());
  answer("hang");
  static constexpr auto kBound = 400ms;  // static: the lambda below reads it without a capture
  base::ManualExecutor main;
  auto backend = x11::makeX11PermissionBackendOpening(
      ":", [] { return runScreenRecordingProbe(TANDREL_PROBE_STAND_IN, kBound); });
  auto monitor = app::CompanionPermissionMonitor::create(main, backend, main);

  std::atomic<bool> waiting{true};
  std::atomic<std::int64_t> deepest{0};
  // The main thread is stuck inside refreshRelaunchState for the whole wait, so another thread has
  // to observe the depth. At 5 ms a sample, the 400 ms bound leaves room for dozens of them.
  std::thread sampler([&] {
    while (waiting) {
      deepest = std::max<std::int64_t>(deepest, base::ExpectedBlocking::shared().snapshot().depth);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  monitor->refreshRelaunchState();
  const auto took = std::chrono::steady_clock::now() - started;
  waiting = false;
  sampler.join();

  // Shows that the call really waited for the child and did not fail at launch.
  EXPECT_GE(took, kBound);
  EXPECT_FALSE(monitor->screenRecordingAwaitsRelaunch().value());
  EXPECT_GE(deepest, 1);
  // The announcement ends with the wait.
  EXPECT_EQ(base::ExpectedBlocking::shared().snapshot().depth, 0);
  const Report hung = report();
  // A process ID of 0 would make kill ask about the test's own process group, so the ID is checked
  // first.
  ASSERT_GT(hung.pid, 0);
  EXPECT_TRUE(isGone(hung.pid)) << "killed and reaped, no zombie";
}

// The whole path: a new process that runs the real check over the display
// it inherits.
TEST_F(ScreenRecordingProbeTest, ANewProcessAnswersWithTheRealCheck) {
  testing::XvfbServer server(testing::XvfbServer::Options{320, 240, 24, {}});
  TANDREL_REQUIRE_XVFB(server);
  testing::ScopedEnvironment session("XDG_SESSION_TYPE", "x11");
  testing::ScopedEnvironment display("DISPLAY", server.displayName().c_str());
  EXPECT_TRUE(runScreenRecordingProbe(TANDREL_PROBE_ANSWERER));
  // The same program without a display must refuse, so the grant above came from the display it
  // inherited.
  display.set(nullptr);
  EXPECT_FALSE(runScreenRecordingProbe(TANDREL_PROBE_ANSWERER));
}

}  // namespace
}  // namespace tandrel::platform::probe
