/*
 * Runs CompanionMainThreadWatchdog against a simulated world in which the clocks, the main thread,
 * a debugger and the relaunch are plain data on virtual time. Each case arranges when the main
 * thread is blocked, lets the watchdog run on the calling thread until the horizon or a simulated
 * exit, and then reads the log lines and counters left behind. The cases separate real hangs from
 * expected waits, late ticks and debuggers, and check the limit on relaunches.
 */
#include "app/companion_main_thread_watchdog.h"

#include <functional>

#include <gtest/gtest.h>

#include "app_watchdog/fake_watchdog_world.h"

namespace tandrel::app {
namespace {

using Level = base::LogLevel;

// A prefix for count(), since the measured seconds follow it; logged() compares whole lines
// instead.
constexpr const char* kSilent = "Main thread silent for ";
constexpr const char* kRelaunching = "Relaunching the Companion, trace main-thread-hang-20260301T120005Z-4242.txt.";

// The main thread stops answering at 1005.5; with ticks every second the
// hang is declared at 1016 (ten seconds after the last answer at 1006).
constexpr double kBlockStart = 1005.5;
constexpr double kDetection = 1016;

struct Case {
  const char* name;
  std::function<void(FakeWatchdogWorld&)> arrange;
  std::function<void(const FakeWatchdogWorld&)> check;
};

TEST(CompanionMainThreadWatchdog, DecidesEachSilenceAsItShould) {
  const Case cases[] = {
      {"a main thread blocked 9 s answers in time",
       [](FakeWatchdogWorld& w) { w.mainBlocked = {{kBlockStart, kBlockStart + 9}}; },
       [](const FakeWatchdogWorld& w) {
         // The block ends at 1014.5, so the answer arrives with the tick at 1015, one second
         // before a hang would be declared.
         EXPECT_EQ(w.count(kSilent), 0);
         EXPECT_EQ(w.traces, 0);
         EXPECT_FALSE(w.exitStatus);
       }},
      {"a long hang is traced, relaunched once and ends the process with 70",
       [](FakeWatchdogWorld& w) { w.mainBlocked = {{kBlockStart, 5000}}; },
       [](const FakeWatchdogWorld& w) {
         EXPECT_TRUE(w.logged("Main thread silent for 10.0 s.")) << w.logs.size();
         EXPECT_EQ(w.traces, 1);
         EXPECT_EQ(w.relaunches, 1);
         EXPECT_TRUE(w.logged(kRelaunching));
         EXPECT_EQ(w.exitStatus, 70);
         // The stamp is the wall time at detection, before the trace.
         EXPECT_EQ(w.storedRelaunchAt, w.wallAtStart + (kDetection - 1000));
       }},
      {"an expected wait of about 30 s is no hang",
       [](FakeWatchdogWorld& w) { w.expectedWaits = {{kBlockStart, kBlockStart + 29}}; },
       [](const FakeWatchdogWorld& w) {
         // The wait blocks the main thread for 29 s, well over the ten-second limit, so only its
         // announcement keeps this from being a hang.
         EXPECT_EQ(w.count(kSilent), 0);
         EXPECT_TRUE(w.logged("Main thread back from an expected wait of about 30.0 s (keyring, clipboard): not a hang."));
       }},
      {"a hang 300 s after the last relaunch is only logged, once, until the main thread answers",
       [](FakeWatchdogWorld& w) {
         w.mainBlocked = {{kBlockStart, 1100}, {1105.5, 1200}};
         // Puts the last relaunch exactly 300 s before detection, inside the 600 s limit.
         w.storedRelaunchAt = w.wallAtStart + (kDetection - 1000) - 300;
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_TRUE(w.logged("No relaunch: the last one was 300.0 s ago, at most one every 600.000000 s."));
         EXPECT_EQ(w.traces, 0);
         EXPECT_EQ(w.relaunches, 0);
         // Once for each silence: the answer at 1100 lets the next one count.
         EXPECT_EQ(w.count(kSilent), 2);
         // The second block lasts until the horizon at 1200, where the watchdog is stopped, so
         // only the first silence is followed by this line.
         EXPECT_EQ(w.count("Main thread answering again after "), 1);
       }},
      {"a stamp in the future (clock set back) does not block the relaunch",
       [](FakeWatchdogWorld& w) {
         w.mainBlocked = {{kBlockStart, 5000}};
         // A day ahead makes the age of the last relaunch negative. Compared with 600 s as it
         // stands, that would look recent and hold back the relaunch.
         w.storedRelaunchAt = w.wallAtStart + 86400;
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_EQ(w.relaunches, 1);
         EXPECT_EQ(w.exitStatus, 70);
       }},
      {"a late tick of the watchdog, answered within the grace, is no hang",
       [](FakeWatchdogWorld& w) {
         // The whole process stood still from 1008.5 for 15 s; the main
         // thread answers half a second after the watchdog's late tick at
         // 1024.
         w.watchdogStalls = {{1008.5, 1023.5}};
         w.mainBlocked = {{kBlockStart, 1024.5}};
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_EQ(w.count(kSilent), 0);
         EXPECT_EQ(w.traces, 0);
       }},
      {"a late tick not answered within the grace is a hang",
       [](FakeWatchdogWorld& w) {
         w.watchdogStalls = {{1008.5, 1023.5}};
         // The main thread stays blocked for 6 s after the late tick at 1024, which outlasts the
         // grace.
         w.mainBlocked = {{kBlockStart, 1030}};
       },
       [](const FakeWatchdogWorld& w) { EXPECT_EQ(w.relaunches, 1); }},
      {"a debugger holding the process is never reported",
       [](FakeWatchdogWorld& w) {
         w.mainBlocked = {{kBlockStart, 1100}};
         // The debugger covers the whole block and both end at 1100, so no silence is left over to
         // report.
         w.debugger = {{1003, 1100}};
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_EQ(w.count(kSilent), 0);
         EXPECT_EQ(w.traces, 0);
       }},
      {"an answer while the trace is written stops the relaunch",
       [](FakeWatchdogWorld& w) {
         w.mainBlocked = {{kBlockStart, 1100}};
         // The trace starts at 1016 and now frees the main thread at 1017. It ends at 1019, so the
         // answer is there before the relaunch is decided.
         w.duringTrace = [](FakeWatchdogWorld& world) { world.mainBlocked = {{kBlockStart, world.now + 1}}; };
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_TRUE(w.logged("Main thread answered while the trace was written: no relaunch."));
         EXPECT_EQ(w.relaunches, 0);
         EXPECT_FALSE(w.storedRelaunchAt);
       }},
      {"an expected wait still running after the trace counts afresh",
       [](FakeWatchdogWorld& w) {
         w.mainBlocked = {{kBlockStart, 5000}};
         w.duringTrace = [](FakeWatchdogWorld& world) {
           // Only the first trace sets up a wait, from 1017 to 1022, which is still running when
           // that trace ends at 1019. The second trace finds none, so the relaunch goes ahead.
           if (world.traces == 1) world.expectedWaits = {{world.now + 1, world.now + 5}};
         };
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_TRUE(w.logged("Main thread went into an expected wait while the trace was written: no relaunch."));
         // Counting started afresh: the next silence is handled again.
         EXPECT_EQ(w.count(kSilent), 2);
         EXPECT_EQ(w.relaunches, 1);
       }},
      {"a refused relaunch keeps the app running and is not retried until an answer",
       [](FakeWatchdogWorld& w) {
         w.mainBlocked = {{kBlockStart, 1150}};
         w.relaunchStarts = false;
       },
       [](const FakeWatchdogWorld& w) {
         EXPECT_TRUE(w.logged("Could not start the relaunch: the Companion keeps running."));
         // The silence goes on for more than two minutes after the refusal, yet there is no second
         // attempt.
         EXPECT_EQ(w.relaunches, 1);
         EXPECT_EQ(w.count(kSilent), 1);
         // A refused relaunch leaves no stamp, so it does not use up the one allowed in 600 s.
         EXPECT_FALSE(w.storedRelaunchAt);
         EXPECT_FALSE(w.exitStatus);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, because logs, counters and the shared stop state would
    // otherwise carry over.
    FakeWatchdogWorld world;
    c.arrange(world);
    runWatchdog(world);
    c.check(world);
  }
}

// Each second's probe is cheap while the main thread answers: only a
// silence asks whether a debugger holds the process.
TEST(CompanionMainThreadWatchdog, LooksForADebuggerOnlyWhileTheMainThreadIsSilent) {
  // The default world has no blocks, so the main thread answers through all 200 s up to the
  // horizon.
  FakeWatchdogWorld answering;
  runWatchdog(answering);
  EXPECT_EQ(answering.traces, 0);
  EXPECT_EQ(answering.debuggerLooks, 0);

  FakeWatchdogWorld silentAWhile;
  silentAWhile.mainBlocked = {{1100, 1104}};
  runWatchdog(silentAWhile);
  EXPECT_EQ(silentAWhile.traces, 0);
  // Four seconds of silence at one tick a second give about four looks; the range leaves room for
  // the ticks at either edge.
  EXPECT_GE(silentAWhile.debuggerLooks, 3);
  EXPECT_LE(silentAWhile.debuggerLooks, 5);
}

// Stopping a watchdog that was never started must not keep a later start from working. The log is
// read only after the last stop, and the default settings appear in it with six decimals.
TEST(CompanionMainThreadWatchdog, AnnouncesItselfWithTheSettingsAsWritten) {
  FakeWatchdogWorld world;
  world.horizon = 1001;
  CompanionMainThreadWatchdog watchdog({}, std::make_unique<FakeWatchdogEnvironment>(world), world.shared);
  watchdog.stop();
  watchdog.start();
  watchdog.stop();
  EXPECT_TRUE(world.logged("Main thread watchdog on: hang after 10.000000 s, at most one relaunch every 600.000000 s."));
}

}  // namespace
}  // namespace tandrel::app
