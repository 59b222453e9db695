#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/companion_main_thread_watchdog.h"

namespace tandrel::app {

// The main thread, the clocks and the platform around a watchdog, on
// virtual time. Intervals are [start, end) in uptime seconds.
struct Interval {
  double start;
  double end;
  bool contains(double t) const { return t >= start && t < end; }
};

struct FakeWatchdogWorld {
  double now = 1000;          // uptime
  double wallAtStart = 1.77e9;  // wall clock at uptime 1000
  double horizon = 1200;      // the watchdog is stopped here
  std::vector<Interval> mainBlocked;    // the main thread runs nothing
  std::vector<Interval> expectedWaits;  // announced blocking calls (also block)
  std::vector<Interval> debugger;       // a debugger holds the process
  // The watchdog's own sleep that spans `start` lasts `end - start` longer.
  std::vector<Interval> watchdogStalls;
  double traceSeconds = 3;
  std::function<void(FakeWatchdogWorld&)> duringTrace;  // runs when the trace starts
  bool relaunchStarts = true;
  std::optional<double> storedRelaunchAt;

  // Records.
  std::vector<std::pair<base::LogLevel, std::string>> logs;
  int traces = 0;
  int relaunches = 0;
  int debuggerLooks = 0;  // each costs the real watchdog a read of its status
  std::optional<int> exitStatus;

  std::shared_ptr<CompanionMainThreadWatchdog::Shared> shared = std::make_shared<CompanionMainThreadWatchdog::Shared>();
  std::vector<std::pair<std::uint64_t, double>> pendingProbes;  // probe, time posted

  double wallNow() const { return wallAtStart + (now - 1000); }

  bool mainIsBusy(double t) const {
    auto in = [t](const std::vector<Interval>& list) {
      return std::any_of(list.begin(), list.end(), [t](const Interval& i) { return i.contains(t); });
    };
    return in(mainBlocked) || in(expectedWaits);
  }
  // The first moment at or after `t` when the main thread is free.
  double mainFreeAt(double t) const {
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto* list : {&mainBlocked, &expectedWaits}) {
        for (const Interval& i : *list) {
          if (i.contains(t)) {
            t = i.end;
            moved = true;
          }
        }
      }
    }
    return t;
  }

  void post(std::uint64_t probe) { pendingProbes.emplace_back(probe, now); }

  void advanceTo(double t) {
    now = t;
    // Answers follow the main thread's blocks as they stand now (the trace
    // may change them).
    for (auto it = pendingProbes.begin(); it != pendingProbes.end();) {
      if (mainFreeAt(it->second) <= now) {
        shared->answerProbe(it->first);
        it = pendingProbes.erase(it);
      } else {
        ++it;
      }
    }
    if (now >= horizon) shared->stop();
  }

  void sleep(double seconds) {
    double target = now + seconds;
    for (const Interval& stall : watchdogStalls)
      if (stall.start > now && stall.start <= target) target += stall.end - stall.start;
    advanceTo(target);
  }

  base::ExpectedBlocking::Snapshot blocking() const {
    base::ExpectedBlocking::Snapshot snapshot;
    for (const Interval& i : expectedWaits) {
      if (i.contains(now)) snapshot.depth += 1;
      if (i.end <= now) snapshot.epoch += 1;
    }
    return snapshot;
  }

  std::vector<std::string> linesAt(base::LogLevel level) const {
    std::vector<std::string> lines;
    for (const auto& [l, text] : logs)
      if (l == level) lines.push_back(text);
    return lines;
  }
  bool logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& entry) { return entry.second == text; });
  }
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(),
                                          [&](const auto& entry) { return entry.second.rfind(prefix, 0) == 0; }));
  }
};

class FakeWatchdogEnvironment final : public CompanionMainThreadWatchdogEnvironment {
 public:
  explicit FakeWatchdogEnvironment(FakeWatchdogWorld& world) : world_(world) {}

  double uptimeNow() override { return world_.now; }
  double wallNow() override { return world_.wallNow(); }
  void sleep(double seconds) override { world_.sleep(seconds); }
  void postProbe(std::uint64_t probe) override { world_.post(probe); }
  base::ExpectedBlocking::Snapshot expectedBlocking() override { return world_.blocking(); }
  bool isDebuggerAttached() override {
    ++world_.debuggerLooks;
    return std::any_of(world_.debugger.begin(), world_.debugger.end(),
                       [&](const Interval& i) { return i.contains(world_.now); });
  }
  std::optional<double> lastRelaunchAt() override { return world_.storedRelaunchAt; }
  void storeLastRelaunchAt(double seconds) override { world_.storedRelaunchAt = seconds; }
  std::optional<std::string> writeTrace() override {
    ++world_.traces;
    if (world_.duringTrace) world_.duringTrace(world_);
    world_.advanceTo(world_.now + world_.traceSeconds);
    return "main-thread-hang-20260301T120005Z-4242.txt";
  }
  bool relaunch(const std::vector<std::string>&) override {
    ++world_.relaunches;
    return world_.relaunchStarts;
  }
  void exitProcess(int status) override {
    world_.exitStatus = status;
    world_.shared->stop();
  }
  void log(base::LogLevel level, const std::string& message) override { world_.logs.emplace_back(level, message); }

 private:
  FakeWatchdogWorld& world_;
};

// Runs a watchdog with the default configuration over `world` until its
// horizon (or the exit).
inline void runWatchdog(FakeWatchdogWorld& world, CompanionMainThreadWatchdogConfiguration configuration = {}) {
  CompanionMainThreadWatchdog watchdog(std::move(configuration), std::make_unique<FakeWatchdogEnvironment>(world),
                                       world.shared);
  watchdog.run();
}

}  // namespace tandrel::app
