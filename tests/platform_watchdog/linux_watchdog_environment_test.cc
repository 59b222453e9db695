/*
 * Runs the watchdog's Linux environment against the real system where that matters: a child
 * process that traces the test, a configuration folder on disk and the boot-time clock.
 * Main-thread work goes through a manual scheduler instead, so a posted probe stays unanswered
 * until the test lets the scheduler run. The stamp tests point XDG_CONFIG_HOME at a temporary
 * folder before they make an environment, which keeps the user's own files out of it.
 */
#include "platform/watchdog/linux_watchdog_environment.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/beat.h"
#include "base/manual_executor.h"
#include "support/scoped_environment.h"
#include "support/test_environment.h"

namespace tandrel::platform::watchdog {
namespace {

namespace fs = std::filesystem;

TEST(LinuxWatchdogEnvironment, ADebuggerIsSeenThroughTracerPid) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to trace the test from a child";
  EXPECT_FALSE(isDebuggerAttached());
  // The child reports through this pipe once it has tried to attach. The blocking read below thus
  // orders the two processes; without it the check could run before the tracer is there.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::getpid();
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    // Seizing does not stop the test.
    const char answer = ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0 ? 'y' : 'n';
    [[maybe_unused]] auto written = ::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_TRUE(isDebuggerAttached());
  ::kill(tracer, SIGKILL);
  ::waitpid(tracer, nullptr, 0);
  // The tracer has been killed and reaped by now, and the kernel detaches a tracer's processes
  // when it exits, so the result must follow the present state and not a remembered one.
  EXPECT_FALSE(isDebuggerAttached());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LinuxWatchdogEnvironment, TheRelaunchStampLivesInAFileOfItsOwn) {
  testing::TempDir home;
  testing::ScopedEnvironment config("XDG_CONFIG_HOME", home.path().c_str());
  base::ManualScheduler scheduler;
  base::ManualExecutor main(scheduler);
  auto shared = std::make_shared<app::CompanionMainThreadWatchdog::Shared>();
  EXPECT_EQ(relaunchStampFile(std::nullopt), home.path() / "tandrel-companion/watchdog.json");
  // A name that would lead out of the folder gives the same path as no name at all.
  EXPECT_EQ(relaunchStampFile(std::string("../x")), home.path() / "tandrel-companion/watchdog.json");
  {
    // The inner scope destroys this environment before the next one is made, so the value read
    // back has to come from the file. Its half second shows that fractions survive.
    auto environment = makeLinuxWatchdogEnvironment(main, shared, {});
    EXPECT_FALSE(environment->lastRelaunchAt());
    environment->storeLastRelaunchAt(1772366405.5);
  }
  auto again = makeLinuxWatchdogEnvironment(main, shared, {});
  EXPECT_EQ(again->lastRelaunchAt(), 1772366405.5);
  EXPECT_FALSE(fs::exists(home.path() / "tandrel-companion/defaults.json"));
}

TEST(LinuxWatchdogEnvironment, AStampThatCannotBeStoredWritesNothingElsewhere) {
  testing::TempDir home;
  testing::ScopedEnvironment config("XDG_CONFIG_HOME", home.path().c_str());
  // A regular file takes the place of the folder, so the folder cannot be made, even by root, for
  // whom permissions would be no obstacle.
  std::ofstream(home.path() / "tandrel-companion") << "not a folder";
  base::ManualScheduler scheduler;
  base::ManualExecutor main(scheduler);
  auto environment = makeLinuxWatchdogEnvironment(main, std::make_shared<app::CompanionMainThreadWatchdog::Shared>(), {});
  environment->storeLastRelaunchAt(1772366405.5);
  EXPECT_FALSE(environment->lastRelaunchAt());
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{home.path() / "tandrel-companion"});
}

TEST(LinuxWatchdogEnvironment, ProbesAreAnsweredOnTheMainExecutor) {
  base::ManualScheduler scheduler;
  base::ManualExecutor main(scheduler);
  auto shared = std::make_shared<app::CompanionMainThreadWatchdog::Shared>();
  auto environment = makeLinuxWatchdogEnvironment(main, shared, {});
  environment->postProbe(3);
  // Posting only queues the probe; an answer already here would say nothing about whether the main
  // thread is still running its work.
  EXPECT_EQ(shared->answeredProbe(), 0u);
  scheduler.runUntilIdle();
  EXPECT_EQ(shared->answeredProbe(), 3u);
  environment->postProbe(2);
  scheduler.runUntilIdle();
  // A late answer to an older probe must not lower the number: after 3, probe 2 leaves it at 3.
  EXPECT_EQ(shared->answeredProbe(), 3u);
}

// The probe interval ends on the main executor's beat (CLOCK_BOOTTIME), where
// the main thread's periodic work is due: never before it.
TEST(LinuxWatchdogEnvironment, SleepsUntilTheBeatOnTheMainExecutorsClock) {
  base::ManualScheduler scheduler;
  base::ManualExecutor main(scheduler);
  auto environment = makeLinuxWatchdogEnvironment(main, std::make_shared<app::CompanionMainThreadWatchdog::Shared>(), {});
  const auto boottime = [] {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  for (const double period : {0.25, 0.4}) {
    SCOPED_TRACE(period);
    const auto before = boottime();
    environment->sleepUntilBeat(period);
    const auto after = boottime();
    // The beat is worked out from a time read before the call. Only the lower bound is checked,
    // since a loaded machine may wake the thread late but waking early would break the rule.
    EXPECT_GE(after, base::nextBeat(before, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(period))));
  }
}

}  // namespace
}  // namespace tandrel::platform::watchdog
