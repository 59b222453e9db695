// The companion idle (listening on a tailnet address, no device) beside
// x11vnc idle on the same Xvfb, in one run: CPU time, wakeups per second
// (context switches of every thread) and resident memory of each process
// over the same window, and the ratios. Target: CPU at most x11vnc's.
//
// Usage: bench_idle [seconds]   (default 60; needs Xvfb and x11vnc; as root
// the companion listens inside a network namespace with a tailscale0 TUN,
// otherwise it waits for the tailnet)

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process_footprint.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;

using Sample = bench::ProcessFootprint;

Sample sample(pid_t pid) { return bench::processFootprint(pid); }

void report(const char* name, const Sample& start, const Sample& end, double seconds) {
  std::printf("%-18s cpu %8.3f s  wakeups %8.1f /s  rss %7lld KiB  threads %3d\n", name,
              end.cpuSeconds - start.cpuSeconds,
              static_cast<double>(end.contextSwitches - start.contextSwitches) / seconds, end.rssKiB, end.threads);
}

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!testing::hasTool("x11vnc")) {
    std::fprintf(stderr, "bench_idle: needs x11vnc\n");
    return 1;
  }
  testing::XvfbServer xvfb;
  if (!xvfb.started()) {
    std::fprintf(stderr, "bench_idle: no Xvfb: %s\n", xvfb.failure().c_str());
    return 1;
  }
  testing::TempDir temp;
  for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
    std::filesystem::create_directories(temp.path() / folder);
    std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
  }
  std::unique_ptr<testing::NetnsLab> lab;
  std::vector<std::string> command;
  if (testing::isRoot()) {
    lab = std::make_unique<testing::NetnsLab>("idle");
    const std::string ns = lab->add("h");
    if (!lab->addTailnetInterface(ns, "tailscale0", {"100.64.0.1"})) {
      std::fprintf(stderr, "bench_idle: %s\n", lab->failures().c_str());
      return 1;
    }
    command = {"ip", "netns", "exec", ns};
  }
  command.insert(command.end(), {"/usr/bin/env", "DISPLAY=" + xvfb.displayName(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                 "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
                                 "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                                 "XDG_STATE_HOME=" + (temp.path() / "state").string(),
                                 "XDG_RUNTIME_DIR=" + (temp.path() / "run").string(),
                                 "TANDREL_SECRET_STORE_DIR=" + (temp.path() / "secrets").string(), TANDREL_COMPANION});
  const auto appLog = temp.path() / "app.log";
  testing::ChildProcess app(command, {false, appLog.string()});
  // x11vnc on loopback only, on a port of its own choosing.
  testing::ChildProcess vnc({"x11vnc", "-display", xvfb.displayName(), "-localhost", "-autoport", "5990", "-forever",
                             "-shared", "-nopw", "-quiet"},
                            {false, (temp.path() / "vnc.log").string()});
  // Both settle: the companion's identity made, listening or waiting.
  std::this_thread::sleep_for(5s);
  if (!app.isRunning() || !vnc.isRunning()) {
    std::fprintf(stderr, "bench_idle: a process ended early\n%s", testing::readFile(appLog).c_str());
    return 1;
  }
  const Sample appStart = sample(app.pid());
  const Sample vncStart = sample(vnc.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Sample appEnd = sample(app.pid());
  const Sample vncEnd = sample(vnc.pid());

  std::printf("idle for %d s on %s (%s)\n", seconds, xvfb.displayName().c_str(),
              lab ? "listening on a tailnet address" : "waiting for the tailnet: not root");
  report("tandrel-companion", appStart, appEnd, seconds);
  report("x11vnc", vncStart, vncEnd, seconds);
  const double appCpu = appEnd.cpuSeconds - appStart.cpuSeconds;
  const double vncCpu = vncEnd.cpuSeconds - vncStart.cpuSeconds;
  std::printf("ratio (companion / x11vnc): cpu %.2f  wakeups %.2f  rss %.2f\n", ratio(appCpu, vncCpu),
              ratio(static_cast<double>(appEnd.contextSwitches - appStart.contextSwitches),
                    static_cast<double>(vncEnd.contextSwitches - vncStart.contextSwitches)),
              ratio(static_cast<double>(appEnd.rssKiB), static_cast<double>(vncEnd.rssKiB)));
  std::printf("target: cpu at most x11vnc's: %s\n", appCpu <= vncCpu ? "met" : "NOT met");
  ::kill(app.pid(), SIGTERM);
  app.waitForExit(10s);
  return 0;
}
