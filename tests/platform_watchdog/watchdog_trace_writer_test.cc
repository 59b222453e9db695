/*
 * Checks how hang traces are named, rotated and written. The naming and rotation tests use plain
 * files in temporary folders, while the writing tests let writeTrace() run a real command against
 * this very process. StuckThread gives such a run a frame with a known name and known values, and
 * Recorded collects the log lines that the tests then match by their start. writeTrace() returns
 * the name of the new file inside the configured folder, or nothing when no trace came about.
 */
#include "platform/watchdog/watchdog_trace_writer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::platform::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the file is complete before the
// caller goes on. The parent folder must exist already.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// A directory iterator yields entries in no set order. Sorting makes the result comparable and,
// since the time in a trace name sorts as text, puts the oldest trace first.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WatchdogTraceFiles, AreNamedByTheUtcTimeAndThePid) {
  // Midnight UTC on 1 March 2026 plus 12:00:05 must come out as 20260301T120005Z, with month, day
  // and seconds padded to two digits.
  const auto time = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 0min + 5s;
  EXPECT_EQ(traceFileName(time, 4242), "main-thread-hang-20260301T120005Z-4242.txt");
}

TEST(WatchdogTraceFiles, RotationKeepsTheNewestAndLeavesOtherFiles) {
  struct Case {
    const char* name;
    int oldTraces;
    int keptTraceCount;
    int remaining;
  };
  // Rotation makes room for the trace about to be written, so one fewer than the kept count stays:
  // with seven old and five kept, four remain. A count of zero or below removes every old trace.
  for (const Case& c : {Case{"seven old, five kept", 7, 5, 4}, Case{"none kept", 3, 0, 0},
                        Case{"one kept (the new one)", 3, 1, 0}, Case{"fewer than kept", 3, 5, 3},
                        Case{"a negative count", 2, -3, 0}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    // One trace per day of January, padded to two digits so that name order is time order. The
    // name expected further down has room for a single digit, so a case can use at most nine days.
    for (int day = 1; day <= c.oldTraces; ++day)
      touch(folder.path() / ("main-thread-hang-202601" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                             "T000000Z-1.txt"));
    touch(folder.path() / "main-thread-hang-notes.md");
    touch(folder.path() / "other.txt");
    rotateTraces(folder.path(), c.keptTraceCount);
    const auto names = namesIn(folder.path());
    // The two extra names are the files that are no traces.
    EXPECT_EQ(static_cast<int>(names.size()), c.remaining + 2);
    EXPECT_TRUE(std::count(names.begin(), names.end(), "other.txt"));
    // This file shares the prefix of the traces, so rotation must not go by the prefix alone.
    EXPECT_TRUE(std::count(names.begin(), names.end(), "main-thread-hang-notes.md"));
    // The oldest went first.
    if (c.remaining > 0) {
      // With seven old and four remaining, days 4 to 7 survive: 7 - 4 + 1 = 4. The front name is a
      // trace because digits sort before the "n" of the notes file.
      const int oldestKept = c.oldTraces - c.remaining + 1;
      EXPECT_EQ(names.front(), "main-thread-hang-2026010" + std::to_string(oldestKept) + "T000000Z-1.txt");
    }
  }
}

// A thread stuck in a frame whose argument and local hold a canary.
class StuckThread {
 public:
  // Returns only once the thread is inside stuckWithCanary(), so a trace taken afterwards is sure
  // to find that frame.
  StuckThread() : thread_([this] { stuckWithCanary(kCanary); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  // The flag is set under the mutex so that the waiting thread cannot miss it. The lock ends
  // before join(), because the thread needs the mutex to return from its wait; holding it here
  // would deadlock.
  ~StuckThread() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  static constexpr unsigned long kCanary = 0x5eedcafe1234abcdUL;

 private:
  // Inlined into the lambda, the function might have no frame of its own for the trace to name.
  [[gnu::noinline]] void stuckWithCanary(unsigned long canary) {
    // Volatile forces the value to be stored. The XOR turns the last byte from cd into 32, so the
    // local can be told from the argument.
    volatile unsigned long local = canary ^ 0xffUL;
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets the constructor see entered_ and go on.
    changed_.wait(lock, [this] { return released_; });
    (void)local;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  // Declared last: members are initialized in this order, and the thread uses the mutex, the
  // condition and both flags as soon as it starts.
  std::thread thread_;
};

// log() hands out a function that points back at this object, so the object must outlive it and
// stay in place. The list has no lock; the tests read it after writeTrace() has returned.
struct Recorded {
  std::vector<std::string> lines;
  TraceLog log() {
    return [this](base::LogLevel, const std::string& line) { lines.push_back(line); };
  }
  bool has(const std::string& prefix) const {
    // Searching backwards from position 0 can match only at the start of the line.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

// Asked for two snapshots: eu-stack takes both, gdb one, since each of its
// runs reads the debug information afresh (the hang test's gdb too).
TEST(WatchdogTrace, HoldsTheStacksButNoArgumentOrLocal) {
  struct Case {
    const char* name;
    std::vector<std::string> tracer;
    std::string snapshotStart;
    std::size_t snapshots;
  };
  // An empty tracer leaves the choice to writeTrace(), which then takes eu-stack. The snapshot
  // start is a text that appears once in each snapshot, so counting it counts snapshots.
  const Case cases[] = {
      {"eu-stack", {}, "PID ", 2},
      {"gdb", gdbTraceCommand(), "Thread 1 (", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!testing::hasTool(c.tracer.empty() ? "/usr/bin/eu-stack" : c.tracer.front())) {
      GTEST_SKIP() << "needs " << c.name;
    }
    testing::TempDir folder;
    StuckThread stuck;
    Recorded recorded;
    // The "traces" folder does not exist yet; writeTrace() has to create it.
    TraceSettings settings{folder.path() / "traces", 2, 20, 5, c.tracer};
    const auto name = writeTrace(settings, recorded.log());
    ASSERT_TRUE(name) << testing::readFile(folder.path() / "traces" / "x");
    EXPECT_TRUE(recorded.has("Trace written in "));
    const std::string trace = testing::readFile(folder.path() / "traces" / *name);
    // Without this check, an empty or failed trace would pass the search for canaries below.
    EXPECT_NE(trace.find("stuckWithCanary"), std::string::npos) << trace.substr(0, 2000);
    EXPECT_EQ(testing::occurrences(trace, c.snapshotStart), c.snapshots) << trace.substr(0, 2000);
    // Three spellings are searched: the upper half in hexadecimal, which argument and local share,
    // the whole argument in decimal, and the local after its XOR.
    for (const std::string& canary : {std::string("5eedcafe"), std::to_string(StuckThread::kCanary),
                                      std::string("5eedcafe1234ab32")}) {
      EXPECT_EQ(trace.find(canary), std::string::npos) << canary;
    }
  }
}

// All threads of this process in a running or sleeping state.
bool noThreadStopped() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string stat = testing::readFile(task.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is taken. The state letter follows after one space.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    // "T" is a thread stopped by a signal, "t" one stopped by a tracer.
    if (state == 'T' || state == 't') return false;
  }
  return true;
}

TEST(WatchdogTrace, ATracerThatNeverEndsIsStoppedAtTheBoundAndLeavesNothingStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> tracer;
  };
  // Both commands are ready for a process id at their end: gdb's -p takes it, and sh, whose $0 is
  // the last word here, ignores it as $1. The exec leaves sleep as the very process that was
  // started.
  const Case cases[] = {
      {"a tool that never exits", {"/bin/sh", "-c", "exec sleep 1000", "sh"}},
      // gdb in all-stop mode holds every thread of this process, the
      // waiting one too, until the bound kills it.
      {"gdb attached and sleeping", {"/usr/bin/gdb", "-nx", "-batch", "-ex", "shell sleep 1000", "-p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!testing::hasTool(c.tracer.front())) GTEST_SKIP() << "needs " << c.tracer.front();
    testing::TempDir folder;
    Recorded recorded;
    TraceSettings settings{folder.path(), 1, 2, 5, c.tracer};
    // The tool sleeps for 1000 s: writeTrace returns only once the bound
    // stopped it.
    EXPECT_FALSE(writeTrace(settings, recorded.log()));
    // The 2.000000 is the bound of 2 given in the settings.
    EXPECT_TRUE(recorded.has("sample still running after 2.000000 s: stopped."));
    EXPECT_TRUE(recorded.has("sample wrote no trace."));
    EXPECT_TRUE(noThreadStopped());
  }
}

// A trace holds the user's stack frames: only the user reads it, under the
// usual umask too, and a folder an older copy left open is narrowed.
TEST(WatchdogTrace, OnlyTheUserCanReadTheFolderAndItsTraces) {
  struct Case {
    const char* name;
    bool folderExists;
  };
  // This umask alone would let group and others read new files and folders, so the narrow modes
  // expected below must come from writeTrace(). It holds for the whole process and is put back at
  // the end.
  const mode_t umaskBefore = ::umask(022);
  for (const Case& c : {Case{"a new folder", false}, Case{"a folder left 0755", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path folder = home.path() / "state" / "TandrelCompanion";
    if (c.folderExists) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    Recorded recorded;
    // echo prints a line and ends at once, which is enough for a trace and needs no debugger.
    TraceSettings settings{folder, 1, 20, 5, {"/bin/echo", "frame"}};
    const auto name = writeTrace(settings, recorded.log());
    ASSERT_TRUE(name);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / *name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(umaskBefore);
}

TEST(WatchdogTrace, AnUnusableFolderIsReported) {
  testing::TempDir folder;
  // A regular file in the middle of the path makes creating the folder fail for every user, root
  // included, which a folder without write permission would not.
  touch(folder.path() / "file");
  Recorded recorded;
  TraceSettings settings{folder.path() / "file" / "traces", 1, 2, 5, {}};
  EXPECT_FALSE(writeTrace(settings, recorded.log()));
  EXPECT_TRUE(recorded.has("Trace folder unavailable: "));
}

}  // namespace
}  // namespace tandrel::platform::watchdog
