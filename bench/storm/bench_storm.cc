// The companion's footprint after a storm: the built tandrel-companion on a
// private Xvfb, listening on a tailnet address in a network namespace of
// its own, while one device streams the display (X11 capture and x264,
// receipts sent back, the pointer moving through XTest) and seven others
// (the listener admits eight connections in all) type keys through XTest
// and set 1 MiB clipboard texts on the X server over and over. Prints RSS
// and threads idle before, during and after, and PASS when RSS after is
// within 10 MB of before and the threads are back to their idle count
// (exit 1 otherwise). Then x11vnc serving the same display takes the same
// storm from RFB clients, and the ratio of the two RSS growths is printed
// (target: at most 2).
//
// Usage: bench_storm [--seconds N] [--no-peer]   (default 60 s; needs root,
// ip, Xvfb, xclip, and x11vnc for the comparison)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/companion_memory_return.h"
#include "common/process_footprint.h"
#include "storm/companion_process.h"
#include "storm/storm_devices.h"
#include "storm/vnc_storm.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using bench::ProcessFootprint;

constexpr const char* kHost = "100.64.0.1";
constexpr std::uint16_t kPort = 59590;
constexpr double kBoundMB = 10.0;
constexpr double kGrowthRatioTarget = 2.0;
// Below this the peer's growth is page-granular noise: a ratio over it (or
// over a shrink) would read as a pass whatever the companion did.
constexpr double kPeerGrowthNoiseFloorMB = 1.0;

struct Arguments {
  int seconds = 60;
  bool peer = true;
};

bool parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--seconds" && i + 1 < argc) {
      arguments.seconds = std::atoi(argv[++i]);
      if (arguments.seconds < 1) return false;
    } else if (argument == "--no-peer") {
      arguments.peer = false;
    } else {
      return false;
    }
  }
  return true;
}

void print(const char* when, const ProcessFootprint& at) {
  std::printf("  %-38s RSS %7.1f MB   RssAnon %7.1f MB   threads %3d\n", when, at.rssMB(), at.anonMB(), at.threads);
}

// Polls until the thread count is back to `threads` (the engines end on
// their own queues after a stop, Qt's pool threads after 30 s idle) and
// waits past the moment the companion gives memory back once the last
// session has ended.
ProcessFootprint settled(pid_t pid, int threads, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  ProcessFootprint now = bench::processFootprint(pid);
  while (now.threads != threads && std::chrono::steady_clock::now() < start + limit) {
    std::this_thread::sleep_for(200ms);
    now = bench::processFootprint(pid);
  }
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now() + 1s,
                                         start + app::CompanionMemoryReturn::kSettleDelay + 2s));
  return bench::processFootprint(pid);
}

// The footprint once the start's helpers are gone: Qt's pool keeps an idle
// thread for 30 s, so the count must hold for 5 s after that.
ProcessFootprint idle(pid_t pid) {
  const auto start = std::chrono::steady_clock::now();
  ProcessFootprint now = bench::processFootprint(pid);
  auto steadySince = start;
  while (std::chrono::steady_clock::now() < start + 90s) {
    std::this_thread::sleep_for(500ms);
    const ProcessFootprint next = bench::processFootprint(pid);
    if (next.threads != now.threads) steadySince = std::chrono::steady_clock::now();
    now = next;
    if (std::chrono::steady_clock::now() > start + 32s && std::chrono::steady_clock::now() - steadySince >= 5s) break;
  }
  return now;
}

int fail(const std::string& why, const std::filesystem::path& log = {}) {
  std::fprintf(stderr, "bench_storm: %s\n", why.c_str());
  if (!log.empty()) std::fprintf(stderr, "%s", testing::readFile(log).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr, "usage: bench_storm [--seconds N] [--no-peer]\n");
    return 2;
  }
  if (!testing::isRoot()) return fail("needs root for the network namespace");
  for (const char* tool : {"ip", "Xvfb", "xclip"}) {
    if (!testing::hasTool(tool)) return fail(std::string("needs ") + tool);
  }
  testing::XvfbServer xvfb;
  if (!xvfb.started()) return fail("no Xvfb: " + xvfb.failure());
  testing::NetnsLab lab("storm");
  const std::string ns = lab.add("h");
  if (!lab.addTailnetInterface(ns, "tailscale0", {kHost})) return fail(lab.failures());

  testing::TempDir temp;
  const auto command = bench::companionCommand(ns, xvfb.displayName(), temp.path());
  const auto keys = bench::pairDevices(temp.path(), 1 + bench::kTypists);
  if (keys.empty()) return fail("cannot write the pairings");

  const auto appLog = temp.path() / "app.log";
  testing::ChildProcess app(command, {false, appLog.string()});
  if (!app.started()) return fail("cannot start the companion");
  const bench::StormEndpoint endpoint{ns, kHost, kPort};
  if (!bench::waitForHello(endpoint, 30s)) return fail("the companion never answered on the tailnet address", appLog);
  const ProcessFootprint before = idle(app.pid());
  const auto idleThreads = bench::threadNames(app.pid());

  std::printf("storm for %d s: one device streams the display while %d devices type and set 1 MiB clipboard texts\n",
              arguments.seconds, bench::kTypists);
  std::printf("  real: the built tandrel-companion (tailnet listener in a network namespace, X11 capture with x264,\n"
              "  XTest input, its clipboard on the X server); the devices are sealed-protocol clients over TCP\n");
  std::printf("  Xvfb %s 1920x1080; load average %s on %u cores: a shared machine, so the figures are noisy\n",
              xvfb.displayName().c_str(), bench::loadAverage().c_str(), std::thread::hardware_concurrency());

  bench::CompanionStorm storm(endpoint, keys);
  if (!storm.open()) return fail("sessions: " + storm.failure(), appLog);
  const ProcessFootprint open = bench::processFootprint(app.pid());
  ProcessFootprint peak = open;
  storm.run(std::chrono::seconds(arguments.seconds), [&] {
    const ProcessFootprint now = bench::processFootprint(app.pid());
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    peak.anonKiB = std::max(peak.anonKiB, now.anonKiB);
    peak.threads = std::max(peak.threads, now.threads);
  });
  const ProcessFootprint atEnd = bench::processFootprint(app.pid());
  std::string clipboard;
  testing::runShell("DISPLAY=" + xvfb.displayName() + " timeout 10 xclip -o -selection clipboard | wc -c", &clipboard);
  storm.close();
  const ProcessFootprint after = settled(app.pid(), before.threads, 40s);
  if (!storm.failure().empty()) return fail("the storm broke off: " + storm.failure(), appLog);
  if (!app.isRunning()) return fail("the companion ended during the storm", appLog);

  print("idle, before", before);
  print((std::to_string(keys.size()) + " sessions open").c_str(), open);
  print("peak during the storm", peak);
  print("at the end, sessions still open", atEnd);
  print("after, sessions closed and settled", after);
  const bench::StormCounts& counts = storm.counts();
  std::printf("  work: %zu frames received, %zu pointer moves, %zu keys typed, %zu clipboard sets (%zu MiB)\n",
              counts.frames, counts.pointerMoves, counts.keys, counts.clipboardSets, counts.clipboardSets);
  std::printf("  the X server's clipboard afterwards holds %s bytes (xclip)\n",
              clipboard.substr(0, clipboard.find('\n')).c_str());
  const double growthMB = after.rssMB() - before.rssMB();
  const bool pass = growthMB <= kBoundMB && after.threads == before.threads;
  std::printf("%s: RSS %.1f -> %.1f MB (%+.1f MB, bound %.0f MB); threads %d -> %d (idle %d)\n", pass ? "PASS" : "FAIL",
              before.rssMB(), after.rssMB(), growthMB, kBoundMB, before.threads, after.threads, before.threads);
  if (after.threads != before.threads) {
    std::printf("  threads by name, idle -> after:");
    auto afterThreads = bench::threadNames(app.pid());
    for (const auto& [name, count] : idleThreads) afterThreads.try_emplace(name, 0);
    for (const auto& [name, count] : afterThreads) {
      const auto idle = idleThreads.find(name);
      const int was = idle == idleThreads.end() ? 0 : idle->second;
      if (was != count) std::printf(" %s %d -> %d;", name.c_str(), was, count);
    }
    std::printf("\n");
  }
  app.terminate(10s);

  if (arguments.peer && !testing::hasTool("x11vnc")) std::printf("peer: x11vnc is not installed\n");
  if (arguments.peer && testing::hasTool("x11vnc")) {
    // The same keys and cut texts per typist as the companion's storm took.
    const auto peer = bench::runVncStorm(ns, xvfb.displayName(), arguments.seconds, counts.keys / bench::kTypists,
                                         counts.clipboardSets / bench::kTypists, temp.path() / "vnc.log");
    if (!peer) {
      std::printf("peer: %s\n", peer.error().c_str());
    } else {
      std::printf("peer: x11vnc serving the same display, one RFB client taking updates, %d typing and setting "
                  "1 MiB cut texts\n",
                  bench::kTypists);
      print("x11vnc idle, before", peer->before);
      print("x11vnc after, clients gone", peer->after);
      std::printf("  work: %zu framebuffer updates, %zu keys typed, %zu cut texts\n", peer->counts.frames,
                  peer->counts.keys, peer->counts.clipboardSets);
      const double peerGrowthMB = peer->after.rssMB() - peer->before.rssMB();
      std::printf("RSS growth: companion %+.1f MB, x11vnc %+.1f MB\n", growthMB, peerGrowthMB);
      if (peerGrowthMB > kPeerGrowthNoiseFloorMB) {
        const double ratio = growthMB / peerGrowthMB;
        std::printf("ratio of RSS growth (companion / x11vnc): %.2f (target <= %.1f: %s)\n", ratio,
                    kGrowthRatioTarget, ratio <= kGrowthRatioTarget ? "met" : "MISSED");
      } else {
        std::printf("ratio of RSS growth: none, x11vnc grew %+.1f MB, not above the %.1f MB noise floor\n",
                    peerGrowthMB, kPeerGrowthNoiseFloorMB);
      }
    }
  }
  return pass ? 0 : 1;
}
