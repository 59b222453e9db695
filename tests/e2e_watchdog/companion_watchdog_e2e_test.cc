// The watchdog in the real process: the test build of tandrel-companion,
// whose main loop answers SIGUSR2 by blocking the main thread, runs on a
// private Xvfb inside a network namespace. Every process it leaves behind
// (the relaunched copy, a tracer) carries the test's canary in its
// environment, which is how the test finds and ends them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/private_dbus.h"
#include "support/process_scan.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "support/private_companion_copy.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = "hang hook ready in process ";
constexpr const char* kReleased = "hang hook released the main thread";
constexpr const char* kRelaunching = "Relaunching the Companion, trace ";

// The pids the hook announced, in order.
std::vector<pid_t> readyPids(const std::string& log) {
  std::vector<pid_t> pids;
  for (auto at = log.find(kReady); at != std::string::npos; at = log.find(kReady, at + 1)) {
    pids.push_back(static_cast<pid_t>(std::stol(log.substr(at + std::string(kReady).size()))));
  }
  return pids;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// "tid state" for each thread of `pid` (T: stopped, t: held by a tracer).
std::string threadStates(pid_t pid) {
  std::string states;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string stat = readFile(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
      states += task.path().filename().string() + " " + stat[close + 2] + "\n";
    }
  }
  return states;
}

class CompanionWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    for (const char* tool : {"/usr/bin/gdb", "/usr/bin/eu-stack", "/usr/bin/timeout", "ip"}) {
      TANDREL_REQUIRE_TOOL(tool);
    }
    xvfb = std::make_unique<XvfbServer>();
    TANDREL_REQUIRE_XVFB(*xvfb);
    ASSERT_TRUE(sessionBus.ok());
    lab = std::make_unique<NetnsLab>("wd");
    ns = lab->add("h");
    for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
      std::filesystem::create_directories(temp.path() / folder);
      std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
    }
    std::random_device random;
    canary = (static_cast<std::uint64_t>(random()) << 32 | random()) | (1ULL << 63);
  }

  void TearDown() override {
    app.reset();
    // The relaunched copies and anything else of this test's.
    endProcessesWith(canaryEntry());
    lab.reset();
  }

  std::string canaryEntry() const { return "TANDREL_TEST_HANG_CANARY=" + std::to_string(canary); }
  std::filesystem::path log() const { return temp.path() / "app.log"; }
  std::filesystem::path traceFolder() const { return temp.path() / "state/TandrelCompanion"; }
  std::filesystem::path stampFile() const { return temp.path() / "config/tandrel-companion/watchdog.json"; }
  std::string text() const { return readFile(log()); }

  std::vector<std::filesystem::path> traces() const {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(traceFolder(), error)) found.push_back(item.path());
    return found;
  }

  // Starts the test build and waits for its hook; returns its pid.
  pid_t start(const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> command = commandPrefix();
    command.insert(command.end(), extraEnvironment.begin(), extraEnvironment.end());
    command.push_back(TANDREL_COMPANION_HANG_HOOK);
    // Stopped or traced by the tests: a session of its own.
    app = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, log().string(), true});
    if (!app->started() || !waitForReady(1)) return -1;
    return readyPids(text()).front();
  }

  // `tandrel-companion --status` in the same namespace and environment: its
  // JSON has "streamingClientCount" only when a running copy answered (or
  // when none runs at all).
  std::string status() {
    std::string line;
    for (const std::string& part : commandPrefix()) line += "'" + part + "' ";
    std::string output;
    runShell(line + "'" + TANDREL_COMPANION_HANG_HOOK + "' --status 2>/dev/null", &output);
    return output;
  }

  std::vector<std::string> commandPrefix() {
    std::vector<std::string> prefix{"ip", "netns", "exec", ns, "/usr/bin/env",
                                    "DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address(),
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
                                    "DISPLAY=" + xvfb->displayName(), canaryEntry()};
    const auto state = freshCompanionStateEnvironment(temp.path());
    prefix.insert(prefix.end(), state.begin(), state.end());
    return prefix;
  }

  // The control socket a running copy listens on.
  bool controlSocketPresent() const {
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(temp.path() / "run", error)) {
      if (item.is_socket(error)) return true;
    }
    return false;
  }

  bool waitForReady(std::size_t count) {
    return eventually([&] { return readyPids(text()).size() >= count; }, 20s);
  }
  bool logShows(const std::string& part, std::chrono::milliseconds limit, std::size_t times = 1) {
    return eventually([&] { return occurrences(text(), part) >= times; }, limit);
  }

  // The hook blocks the main thread of `pid` for `milliseconds`.
  static void hang(pid_t pid, int milliseconds) {
    sigval value{};
    value.sival_int = milliseconds;
    ASSERT_EQ(::sigqueue(pid, SIGUSR2, value), 0);
  }

  // The trace holds the hook's frame but not the canary it keeps.
  void expectHookFrameWithoutCanary(const std::filesystem::path& file) const {
    const std::string trace = readFile(file);
    EXPECT_NE(trace.find("blockMainThreadForHangTest"), std::string::npos) << trace;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%" PRIx64, canary);
    EXPECT_EQ(trace.find(std::to_string(canary)), std::string::npos) << "the canary in decimal:\n" << trace;
    EXPECT_EQ(trace.find(hex), std::string::npos) << "the canary in hex:\n" << trace;
  }

  // SIGTERM ends the process cleanly: the watchdog did nothing to it.
  void expectCleanStop() {
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_EQ(app->waitForExit(20s).value_or(-1), 0) << text();
  }

  TempDir temp;
  std::unique_ptr<XvfbServer> xvfb;
  PrivateDBus sessionBus;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<ChildProcess> app;
  std::uint64_t canary = 0;
};

TEST_F(CompanionWatchdogTest, AHangIsTracedAndRelaunchedOnceAndTheNextOnlyLogged) {
  const pid_t first = start();
  ASSERT_GT(first, 0) << text();
  hang(first, 60000);
  ASSERT_EQ(app->waitForExit(40s).value_or(-1), 70) << text();

  // The trace: the main thread's stack with the hook's frame, and neither
  // the argument nor the local that hold the canary.
  const auto written = traces();
  ASSERT_EQ(written.size(), 1u) << text();
  const std::string name = written.front().filename().string();
  EXPECT_EQ(name.rfind("main-thread-hang-", 0), 0u) << name;
  EXPECT_NE(name.find("-" + std::to_string(first) + ".txt"), std::string::npos) << name;
  EXPECT_NE(text().find(kRelaunching + name + "."), std::string::npos) << text();
  expectHookFrameWithoutCanary(written.front());
  EXPECT_NE(readFile(stampFile()).find("watchdog.lastRelaunchAt"), std::string::npos) << readFile(stampFile());

  // The relaunched copy runs the same build in a new process.
  ASSERT_TRUE(waitForReady(2)) << text();
  const pid_t second = readyPids(text())[1];
  EXPECT_NE(second, first);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/exe"),
            std::filesystem::path(TANDREL_COMPANION_HANG_HOOK));
  // and answers --status over its control socket within seconds.
  ASSERT_TRUE(eventually([&] { return controlSocketPresent(); }, 10s)) << text();
  std::string answer;
  EXPECT_TRUE(eventually([&] { return (answer = status()).find("\"streamingClientCount\":0") != std::string::npos; },
                         10s))
      << answer;

  // Its own hang within the window: a trace and a relaunch would come
  // again after the stamp, but only the refusal is logged.
  hang(second, 60000);
  ASSERT_TRUE(logShows("No relaunch: the last one was ", 25s)) << text();
  EXPECT_NE(text().find(" s ago, at most one every 600.000000 s."), std::string::npos) << text();
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(traces().size(), 1u);
  EXPECT_EQ(occurrences(text(), kRelaunching), 1u) << text();
}

// gdb, the tracer where eu-stack is missing, describes the innermost frame
// when it attaches; the hook spins so that this frame is its own.
TEST_F(CompanionWatchdogTest, GdbsTraceHoldsNoArgumentEvenOfTheInnermostFrame) {
  const pid_t pid = start({"TANDREL_TEST_GDB_TRACER=1", "TANDREL_TEST_HANG_SPIN=1"});
  ASSERT_GT(pid, 0) << text();
  hang(pid, 60000);
  ASSERT_EQ(app->waitForExit(40s).value_or(-1), 70) << text();
  const auto written = traces();
  ASSERT_EQ(written.size(), 1u) << text();
  EXPECT_NE(text().find(kRelaunching + written.front().filename().string() + "."), std::string::npos) << text();
  expectHookFrameWithoutCanary(written.front());
}

TEST_F(CompanionWatchdogTest, AProcessStoppedWhileBlockedIsNotRelaunched) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0) << text();
  // Stopped while the main thread is blocked: the watchdog stops too and
  // sees one late tick when it runs again, while the main thread answers.
  hang(pid, 2500);
  ASSERT_TRUE(logShows("hang hook blocks the main thread", 5s)) << text();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(15s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(logShows(kReleased, 5s)) << text();
  std::this_thread::sleep_for(4s);  // longer than the late tick's grace and a few probes
  EXPECT_TRUE(app->isRunning());
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(text().find(kRelaunching), std::string::npos) << text();
  EXPECT_EQ(text().find("Main thread silent"), std::string::npos) << text();
  expectCleanStop();
}

TEST_F(CompanionWatchdogTest, ABlockUnderADebuggerIsLeftAlone) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0) << text();
  ChildProcess gdb({"/usr/bin/gdb", "-nx", "-batch", "-ex", "set debuginfod enabled off", "-ex", "echo attached\\n",
                    "-ex", "continue", "-p", std::to_string(pid)},
                   ChildProcess::Options{false, (temp.path() / "gdb.log").string()});
  ASSERT_TRUE(gdb.started());
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  // gdb holds every thread while it reads the symbols, which on a loaded
  // machine takes longer than the block below: the hang starts only once
  // gdb has let the process run on.
  ASSERT_TRUE(eventually([&] {
    return readFile(status).find("TracerPid:\t" + std::to_string(gdb.pid())) != std::string::npos &&
           readFile(temp.path() / "gdb.log").find("attached\n") != std::string::npos &&
           threadStates(pid).find(" t\n") == std::string::npos;
  }, 90s))
      << readFile(temp.path() / "gdb.log") << threadStates(pid);
  hang(pid, 15000);
  ASSERT_TRUE(logShows(kReleased, 25s)) << text();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(app->isRunning());
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(text().find(kRelaunching), std::string::npos) << text();
  // The debugger goes (the kernel detaches a killed tracer's inferior) and
  // the process ends as usual.
  ASSERT_EQ(::kill(gdb.pid(), SIGKILL), 0);
  EXPECT_TRUE(gdb.waitForExit(20s).has_value());
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(eventually([&] { return readFile(status).find("TracerPid:\t0\n") != std::string::npos; }, 5s));
  expectCleanStop();
}

TEST_F(CompanionWatchdogTest, ATracerThatNeverEndsIsKilledAndTheRelaunchStillHappens) {
  const pid_t pid = start({"TANDREL_TEST_HANGING_TRACER=1"});
  ASSERT_GT(pid, 0) << text();
  hang(pid, 60000);
  ASSERT_TRUE(logShows("Main thread silent for ", 20s)) << text();
  const auto silent = std::chrono::steady_clock::now();
  // Stopped after 20 s, killed half a second later, this process continued
  // (gdb in all-stop mode stopped every thread): otherwise it could not exit.
  ASSERT_EQ(app->waitForExit(40s).value_or(-1), 70) << text() << "threads:\n" << threadStates(pid)
                                                     << readFile("/proc/" + std::to_string(pid) + "/status");
  EXPECT_GE(std::chrono::steady_clock::now() - silent, 19s);
  EXPECT_NE(text().find(std::string(kRelaunching) + "none."), std::string::npos) << text();
  EXPECT_NE(readFile(stampFile()).find("watchdog.lastRelaunchAt"), std::string::npos);
  ASSERT_TRUE(waitForReady(2)) << text();
  const pid_t relaunched = readyPids(text())[1];
  EXPECT_TRUE(alive(relaunched));
  // The tracer's `sleep 1000` went with it.
  for (pid_t left : processesWith(canaryEntry())) {
    if (left == relaunched) continue;
    const std::string command = readFile("/proc/" + std::to_string(left) + "/cmdline");
    EXPECT_EQ(command.find("sleep"), std::string::npos) << "left running: " << command;
  }
}

}  // namespace
}  // namespace tandrel::testing
