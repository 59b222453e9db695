// The companion idle beside x11vnc idle, in one run: each on a private Xvfb
// of its own, the companion listening on a tailnet address, once with no
// device paired (the first-launch window open) and once with one device
// paired (no session). Both pairs run at the same time. For a window
// starting 5 s after launch and again after a long idle: CPU time and
// wakeups (context switches) of every thread, from each thread's schedstat
// and status, RSS and its anonymous part (RssAnon, the process's own memory
// beside mapped files), and the ratios; each process's threads by name.
// Targets: CPU at most x11vnc's, wakeups at most 1.5 times, RssAnon at most
// x11vnc's, in both windows (a long idle must not drift).
//
// Usage: bench_idle [--window S] [--idle S | --long]
//   --window: seconds each window lasts (default 30)
//   --idle: when the second window starts, in seconds after launch
//   (default 120); --long: after 10 minutes
// Needs Xvfb and x11vnc; as root the companion listens inside a network
// namespace with a tailscale0 TUN, otherwise it waits for the tailnet.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_tally.h"
#include "common/process_footprint.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/paired_device_fixture.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCpuTarget = 1.0;
constexpr double kWakeupTarget = 1.5;
constexpr double kAnonTarget = 1.0;

struct Arguments {
  int window = 30;
  int idle = 120;
};

bool parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--window" && i + 1 < argc) {
      arguments.window = std::atoi(argv[++i]);
    } else if (argument == "--idle" && i + 1 < argc) {
      arguments.idle = std::atoi(argv[++i]);
    } else if (argument == "--long") {
      arguments.idle = 600;
    } else {
      return false;
    }
  }
  return arguments.window >= 1 && arguments.idle >= 5 + arguments.window;
}

std::string loadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One process measured over a window.
class Measured {
 public:
  explicit Measured(pid_t pid) : pid_(pid), threads_(pid) {}

  void begin() {
    threads_ = bench::ThreadTally(pid_);
    threads_.sample();
  }
  void sample() { threads_.sample(); }
  void end() {
    threads_.sample();
    end_ = bench::processFootprint(pid_);
  }

  double cpuSeconds() const { return threads_.cpuSeconds(); }
  std::vector<bench::ThreadTally::Named> byName() const { return threads_.byName(); }
  double switches() const { return static_cast<double>(threads_.switches()); }
  const bench::ProcessFootprint& atEnd() const { return end_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  bench::ThreadTally threads_;
  bench::ProcessFootprint end_;
};

void printProcess(const char* name, const Measured& process, int seconds) {
  std::printf("    %-18s cpu %8.4f s  wakeups %7.1f /s  rss %6.1f MB  anon %5.1f MB  threads %3d\n", name,
              process.cpuSeconds(), process.switches() / seconds, process.atEnd().rssMB(),
              process.atEnd().anonMB(), process.atEnd().threads);
}

// The threads that woke, so a change shows where its wakeups went.
void printThreads(const Measured& process, int seconds) {
  for (const auto& thread : process.byName()) {
    if (thread.switches == 0) continue;
    std::printf("      %-16s x%-2d cpu %8.4f s  wakeups %6.2f /s\n", thread.name.c_str(), thread.threads,
                thread.cpuSeconds, static_cast<double>(thread.switches) / seconds);
  }
}

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The companion and x11vnc, each on its own Xvfb, for one case.
class Pair {
 public:
  Pair(std::string name, bool paired) : name_(std::move(name)), paired_(paired) {}

  // Empty when both started.
  std::string start(testing::NetnsLab* lab, int index) {
    if (!appDisplay_.started()) return "no Xvfb: " + appDisplay_.failure();
    if (!vncDisplay_.started()) return "no Xvfb: " + vncDisplay_.failure();
    for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
      std::filesystem::create_directories(temp_.path() / folder);
      std::filesystem::permissions(temp_.path() / folder, std::filesystem::perms::owner_all);
    }
    if (paired_) {
      bool written = false;
      testing::writePairedDeviceFixture(temp_.path() / "secrets", temp_.path() / "config/tandrel-companion/defaults.json",
                                        "Idle iPad", written);
      if (!written) return "cannot write the pairing";
    }
    std::vector<std::string> command;
    if (lab) {
      const std::string ns = lab->add("h" + std::to_string(index));
      if (!lab->addTailnetInterface(ns, "tailscale0", {"100.64.0." + std::to_string(index + 1)})) {
        return lab->failures();
      }
      command = {"ip", "netns", "exec", ns};
    }
    command.insert(command.end(),
                   {"/usr/bin/env", "DISPLAY=" + appDisplay_.displayName(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
                    "XDG_CONFIG_HOME=" + (temp_.path() / "config").string(),
                    "XDG_DATA_HOME=" + (temp_.path() / "data").string(),
                    "XDG_STATE_HOME=" + (temp_.path() / "state").string(),
                    "XDG_RUNTIME_DIR=" + (temp_.path() / "run").string(),
                    "TANDREL_SECRET_STORE_DIR=" + (temp_.path() / "secrets").string(), TANDREL_COMPANION});
    app_ = std::make_unique<testing::ChildProcess>(command,
                                                   testing::ChildProcess::Options{false, appLog().string()});
    // x11vnc as a user would start it, on loopback only, on a port of its
    // own choosing.
    vnc_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"x11vnc", "-display", vncDisplay_.displayName(), "-localhost", "-autoport",
                                 std::to_string(5990 + 10 * index), "-forever", "-shared", "-nopw", "-quiet"},
        testing::ChildProcess::Options{false, (temp_.path() / "vnc.log").string()});
    if (!app_->started() || !vnc_->started()) return "cannot start the processes";
    ours_ = std::make_unique<Measured>(app_->pid());
    theirs_ = std::make_unique<Measured>(vnc_->pid());
    return {};
  }

  bool running() const { return app_->isRunning() && vnc_->isRunning(); }
  std::string appLogText() const { return testing::readFile(appLog()); }

  void begin() {
    ours_->begin();
    theirs_->begin();
  }
  void sample() {
    ours_->sample();
    theirs_->sample();
  }
  void end() {
    ours_->end();
    theirs_->end();
  }

  // Prints the window; true when every target was met.
  bool report(const std::string& when, int seconds) const {
    std::printf("  %s, %s (%d s):\n", name_.c_str(), when.c_str(), seconds);
    printProcess("tandrel-companion", *ours_, seconds);
    printThreads(*ours_, seconds);
    printProcess("x11vnc", *theirs_, seconds);
    printThreads(*theirs_, seconds);
    const double cpu = ratio(ours_->cpuSeconds(), theirs_->cpuSeconds());
    const double wakeups = ratio(ours_->switches(), theirs_->switches());
    const double anon = ratio(static_cast<double>(ours_->atEnd().anonKiB),
                              static_cast<double>(theirs_->atEnd().anonKiB));
    const double rss =
        ratio(static_cast<double>(ours_->atEnd().rssKiB), static_cast<double>(theirs_->atEnd().rssKiB));
    const bool cpuMet = ours_->cpuSeconds() <= kCpuTarget * theirs_->cpuSeconds();
    const bool wakeupsMet = ours_->switches() <= kWakeupTarget * theirs_->switches();
    const bool anonMet = ours_->atEnd().anonKiB <= kAnonTarget * static_cast<double>(theirs_->atEnd().anonKiB);
    std::printf("    ratio (companion / x11vnc): cpu %.2f (target <= %.1f: %s)  wakeups %.2f (<= %.1f: %s)  "
                "anon %.2f (<= %.1f: %s)  rss %.2f\n",
                cpu, kCpuTarget, verdict(cpuMet), wakeups, kWakeupTarget, verdict(wakeupsMet), anon, kAnonTarget,
                verdict(anonMet), rss);
    return cpuMet && wakeupsMet && anonMet;
  }

  void stop() {
    if (app_) app_->terminate(10s);
    if (vnc_) vnc_->terminate(5s);
  }

 private:
  std::filesystem::path appLog() const { return temp_.path() / "app.log"; }

  std::string name_;
  bool paired_;
  testing::XvfbServer appDisplay_;
  testing::XvfbServer vncDisplay_;
  testing::TempDir temp_;
  std::unique_ptr<testing::ChildProcess> app_;
  std::unique_ptr<testing::ChildProcess> vnc_;
  std::unique_ptr<Measured> ours_;
  std::unique_ptr<Measured> theirs_;
};

// Samples every pair once a second until `until`.
void idleUntil(std::vector<std::unique_ptr<Pair>>& pairs, Clock::time_point until) {
  while (Clock::now() < until) {
    std::this_thread::sleep_until(std::min(until, Clock::now() + 1s));
    for (auto& pair : pairs) pair->sample();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr, "usage: bench_idle [--window S] [--idle S | --long]\n");
    return 2;
  }
  for (const char* tool : {"Xvfb", "x11vnc"}) {
    if (!testing::hasTool(tool)) {
      std::fprintf(stderr, "bench_idle: needs %s\n", tool);
      return 1;
    }
  }
  std::unique_ptr<testing::NetnsLab> lab;
  if (testing::isRoot()) lab = std::make_unique<testing::NetnsLab>("idle");

  std::vector<std::unique_ptr<Pair>> pairs;
  pairs.push_back(std::make_unique<Pair>("no device paired", false));
  pairs.push_back(std::make_unique<Pair>("one device paired", true));
  const auto launched = Clock::now();
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    if (const std::string failure = pairs[index]->start(lab.get(), static_cast<int>(index)); !failure.empty()) {
      std::fprintf(stderr, "bench_idle: %s\n", failure.c_str());
      return 1;
    }
  }
  std::printf("idle: the companion (%s) and x11vnc, each on a private 1920x1080 Xvfb, no window manager or tray\n",
              lab ? "listening on a tailnet address in a network namespace" : "waiting for the tailnet: not root");
  std::printf("load average at the start %s on %u cores\n", loadAverage().c_str(), std::thread::hardware_concurrency());

  bool met = true;
  const struct {
    std::chrono::seconds from;
    std::string name;
  } windows[] = {
      {5s, "from 5 s after launch"},
      {std::chrono::seconds(arguments.idle), "after " + std::to_string(arguments.idle) + " s idle"},
  };
  for (const auto& window : windows) {
    idleUntil(pairs, launched + window.from);
    for (auto& pair : pairs) {
      if (!pair->running()) {
        std::fprintf(stderr, "bench_idle: a process ended early\n%s", pair->appLogText().c_str());
        return 1;
      }
      pair->begin();
    }
    idleUntil(pairs, launched + window.from + std::chrono::seconds(arguments.window));
    for (auto& pair : pairs) pair->end();
    std::printf("%s (load average %s):\n", window.name.c_str(), loadAverage().c_str());
    for (auto& pair : pairs) met = pair->report(window.name, arguments.window) && met;
  }
  for (auto& pair : pairs) pair->stop();
  std::printf("targets (cpu <= %.1f x, wakeups <= %.1f x, anon <= %.1f x x11vnc's, both cases, both windows): %s\n",
              kCpuTarget, kWakeupTarget, kAnonTarget, verdict(met));
  return met ? 0 : 1;
}
