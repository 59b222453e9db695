/*
 * Tests the search for another running copy of the companion, first on process tables built in a
 * temporary folder, then on the real one with a child process. The fixture writes the process
 * folders and supplies a probe pointed at them, so process id, user, executable and bundle lookup
 * are all fixed by the test. The answer has three values: true, false, and empty when the search
 * cannot be made.
 */
#include "platform/sysinfo/running_companion_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

constexpr uid_t kOurUid = 1000;
constexpr const char* kOurId = "com.quillfen.tandrel.companion";

// A fixture process table: each process is a folder with a status file and
// an exe link (none when `exe` is empty, as for a process we may not read).
class RunningCompanionProbeTest : public ::testing::Test {
 protected:
  // Writes the same uid into all four Uid columns, which are real, effective, saved and
  // filesystem. Only the state letter varies; the word "(sleeping)" stays even for 'Z'.
  void addProcess(pid_t pid, uid_t uid, const std::string& exe, char state = 'S') {
    auto folder = proc_.path() / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "status") << "Name:\tx\nState:\t" << state << " (sleeping)\nTgid:\t" << pid
                                     << "\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\n";
    // The link may dangle: its target is never created, so only the path it names counts.
    if (!exe.empty()) std::filesystem::create_symlink(exe, folder / "exe");
  }

  RunningCompanionProbe probe() {
    RunningCompanionProbe p;
    p.procRoot = proc_.path();
    p.ownPid = 100;
    p.ownUid = kOurUid;
    p.ownExecutable = "/usr/bin/tandrel-companion";
    p.bundleIdentifier = kOurId;
    // Decides by folder alone, so a file name ending in " (deleted)" still gives our identifier,
    // while /tmp gives none.
    p.bundleIdentifierOf = [](const std::filesystem::path& executable) -> std::optional<std::string> {
      if (executable.parent_path() == "/usr/bin" || executable.parent_path() == "/home/a/.local/bin") return kOurId;
      if (executable.parent_path() == "/opt/other/bin") return std::string("org.example.other");
      return std::nullopt;
    };
    return p;
  }

  testing::TempDir proc_;
};

// Most rows that expect false differ from a matching process in one respect. The zombie, for
// example, has our uid and path and fails only on its state 'Z'; the row for ourselves fails only
// because pid 100 is the probe's ownPid.
TEST_F(RunningCompanionProbeTest, FindsOnlyAnotherLiveCopyOfOurs) {
  struct Process {
    pid_t pid;
    uid_t uid;
    std::string exe;
    char state;
  };
  struct Case {
    const char* name;
    std::vector<Process> processes;
    std::optional<bool> running;
  } cases[] = {
      {"only ourselves", {{100, kOurUid, "/usr/bin/tandrel-companion", 'S'}}, false},
      {"another copy", {{100, kOurUid, "/usr/bin/tandrel-companion", 'S'}, {7, kOurUid, "/usr/bin/tandrel-companion", 'R'}},
       true},
      {"another install of ours", {{8, kOurUid, "/home/a/.local/bin/tandrel-companion", 'S'}}, true},
      {"replaced by an upgrade", {{9, kOurUid, "/usr/bin/tandrel-companion (deleted)", 'S'}}, true},
      {"another user", {{10, 0, "/usr/bin/tandrel-companion", 'S'}}, false},
      {"same name, another bundle", {{11, kOurUid, "/opt/other/bin/tandrel-companion", 'S'}}, false},
      {"same name, no bundle", {{12, kOurUid, "/tmp/tandrel-companion", 'S'}}, false},
      {"unreadable exe link", {{13, kOurUid, "", 'S'}}, false},
      {"a zombie", {{14, kOurUid, "/usr/bin/tandrel-companion", 'Z'}}, false},
      {"another program", {{15, kOurUid, "/usr/bin/bash", 'S'}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, or processes of the case before would still be found.
    std::filesystem::remove_all(proc_.path());
    std::filesystem::create_directories(proc_.path());
    std::filesystem::create_directories(proc_.path() / "self");  // not a pid
    for (const auto& p : c.processes) addProcess(p.pid, p.uid, p.exe, p.state);
    EXPECT_EQ(detectRunningCompanion(probe()), c.running);
  }
}

// Both cases expect an empty answer rather than false: nothing to compare with, or nowhere to
// look, does not show that no copy runs.
TEST_F(RunningCompanionProbeTest, CannotTellWithoutOwnExecutableOrProcessTable) {
  auto withoutExecutable = probe();
  withoutExecutable.ownExecutable.clear();
  EXPECT_EQ(detectRunningCompanion(withoutExecutable), std::nullopt);
  auto withoutTable = probe();
  withoutTable.procRoot = proc_.path() / "missing";
  EXPECT_EQ(detectRunningCompanion(withoutTable), std::nullopt);
}

TEST(RunningCompanionProbe, RealProcessTableSeesAnotherCopyOfTheSameProgram) {
  // A small program under a name of this test's own stands in for the app,
  // so that other tests running at the same time never match.
  testing::TempDir dir;
  auto program = dir.path() / ("tandrel-probe-" + std::to_string(::getpid()));
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto probe = currentProcessProbe(kOurId, [&](const std::filesystem::path& executable) -> std::optional<std::string> {
    if (executable == program) return std::string(kOurId);
    return std::nullopt;
  });
  ASSERT_FALSE(probe.ownExecutable.empty());
  // The probe now looks for copies of the small program instead of the test binary. With no child
  // started yet, the next check must give false.
  probe.ownExecutable = program;
  EXPECT_EQ(detectRunningCompanion(probe), false);

  // The child sleeps for 30 seconds at most, so it ends by itself even if the test stops early.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {  // until the exec has happened
    // Comparing with true makes an empty answer count as not found yet. With 200 tries 5 ms apart,
    // the wait lasts about a second plus the time of the searches.
    found = detectRunningCompanion(probe) == true;
    if (!found) ::usleep(5'000);
  }
  EXPECT_TRUE(found);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped by now, so its entry has left the process table.
  EXPECT_EQ(detectRunningCompanion(probe), false);
}

}  // namespace
}  // namespace tandrel::platform
