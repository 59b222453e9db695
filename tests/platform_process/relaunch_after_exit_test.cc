/*
 * Checks three things about relaunching: which path a relaunch should start, that a process can
 * find its own executable, and that a new copy starts once the old one is truly gone. The first
 * two are plain calls. The third spawns a real subject with a pipe as its stdin, may swap the
 * installed file while the subject waits, then closes the pipe so that it asks for a relaunch and
 * exits. The test keeps the exited subject as a zombie, sees that no report appears, reaps it, and
 * compares the new copy's report with what was asked for.
 */
#include "platform/process/relaunch_after_exit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_self_report.h"
#include "support/test_environment.h"

extern char** environ;

namespace tandrel::platform::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A path is rewritten when it lies inside a version folder under the data home:
// versions/1.4.0/bin/tandrel-companion becomes current/bin/tandrel-companion. The others must come
// back unchanged, including the one with `..` in the version's place, which is no version folder.
TEST(RelaunchTarget, APerUserInstallRelaunchesTheCurrentVersion) {
  const fs::path data = "/home/u/.local/share";
  struct Case {
    const char* name;
    fs::path executable;
    fs::path expected;
  };
  const Case cases[] = {
      {"build tree", "/src/build/release/tandrel-companion", "/src/build/release/tandrel-companion"},
      {"package", "/usr/bin/tandrel-companion", "/usr/bin/tandrel-companion"},
      {"per-user version", data / "tandrel-companion/versions/1.4.0/bin/tandrel-companion",
       data / "tandrel-companion/current/bin/tandrel-companion"},
      {"version folder itself", data / "tandrel-companion/versions/1.4.0", data / "tandrel-companion/versions/1.4.0"},
      {"climbing out", data / "tandrel-companion/versions/../bin/x", data / "tandrel-companion/versions/../bin/x"},
      {"another app's versions", data / "other/versions/1/bin/x", data / "other/versions/1/bin/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunchTarget(c.executable, data), c.expected);
  }
}

TEST(OwnExecutable, IsTheFileThisProcessRuns) {
  const auto own = ownExecutable();
  ASSERT_TRUE(own);
  // Compares the files themselves, not the spelling of their paths, so any path that leads to the
  // running binary passes.
  EXPECT_TRUE(fs::equivalent(*own, "/proc/self/exe"));
}

// Runs the subject as the app would be: its output goes to a file, its stdin
// is a pipe the test closes to let it go on.
pid_t startSubject(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& log,
                   int& input) {
  int pipeEnds[2];
  // Without close-on-exec the child would inherit the write end too, and its stdin would never end
  // when the test closes `input`. The copies made by dup2 lose the flag, so the child still gets
  // its stdin.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stdout must already be the log when stderr
  // is copied from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> words{executable.string(), "launch"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, which must not change or go away before the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[0]);
  input = pipeEnds[1];
  return status == 0 ? pid : -1;
}

// True once `pid` has exited; it stays unreaped (a zombie).
bool waitUntilExitedUnreaped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped later. With WNOHANG the call also returns 0 when
    // nothing has exited yet, and si_pid then stays 0, hence the second check.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RelaunchAfterExit, TheNewCopyStartsAfterTheOldIsGoneWithItsArgumentsAndNothingElse) {
  // Orphans of our children (the waiting shell) come back to us, so the
  // relaunched copy's parent is this test, which reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Words that a shell would split, expand, run or drop if they stood unquoted in a command line,
  // and `--`, which could pass for the end of options.
  const std::vector<std::string> awkward{"two words", "\"double\"", "'single'", "$(id)", "`id`", ";", "a\nb", "--", ""};
  struct Case {
    const char* name;
    bool upgradeBeforeRelaunch;
    const char* expectedVersion;
  };
  for (const Case& c : {Case{"same file", false, "version 1"}, Case{"upgraded meanwhile", true, "version 2"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    // The spaces check that the executable's own path also survives as one word.
    const fs::path installed = folder.path() / "app folder" / "tandrel companion";
    fs::create_directories(installed.parent_path());
    fs::copy_file(TANDREL_RELAUNCH_SUBJECT_V1, installed);
    const fs::path report = folder.path() / "report";
    const fs::path log = folder.path() / "launch.log";
    std::vector<std::string> arguments{report.string()};
    arguments.insert(arguments.end(), awkward.begin(), awkward.end());

    int input = -1;
    const pid_t old = startSubject(installed, arguments, log, input);
    ASSERT_GT(old, 0);
    if (c.upgradeBeforeRelaunch) {
      const fs::path next = installed.string() + ".new";
      fs::copy_file(TANDREL_RELAUNCH_SUBJECT_V2, next);
      // The rename moves the name to the new file while the old process keeps running from the old
      // one. The relaunch must start what the name holds by then, version 2.
      fs::rename(next, installed);
    }
    ::close(input);
    ASSERT_TRUE(waitUntilExitedUnreaped(old, 10s));
    EXPECT_NE(testing::readFile(log).find("relaunch started"), std::string::npos) << testing::readFile(log);

    // An exited but unreaped process still answers kill -0: nothing starts.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(fs::exists(report));
    int status = 0;
    // Reaping frees the pid, and with that the wait for the old process can end.
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    ASSERT_TRUE(waitForFile(report, 10s));

    const auto started = testing::parseProcessSelfReport(testing::readFile(report));
    std::vector<std::string> expectedArguments{"report"};
    expectedArguments.insert(expectedArguments.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(started.arguments, expectedArguments);
    EXPECT_EQ(started.parent, ::getpid());
    // The new copy leads a session of its own.
    EXPECT_EQ(started.session, started.pid);
    // The subject opened one more descriptor without close-on-exec; three here means it was not
    // passed on.
    ASSERT_EQ(started.descriptors.size(), 3u);
    EXPECT_EQ(started.descriptors.at(0), "/dev/null");
    EXPECT_EQ(started.descriptors.at(1), log.string());
    // Blocked and ignored signals survive an exec, so the subject's blocked SIGTERM, SIGINT and
    // SIGHUP and its ignored SIGPIPE have to be reset on the way to the new copy.
    EXPECT_EQ(started.blockedSignals, "0000000000000000");
    EXPECT_EQ(started.ignoredStandardSignals(), 0U) << started.ignoredSignals;
    EXPECT_EQ(started.extraLines, std::vector<std::string>{c.expectedVersion});
    ::waitpid(started.pid, &status, 0);
  }
}

}  // namespace
}  // namespace tandrel::platform::process
