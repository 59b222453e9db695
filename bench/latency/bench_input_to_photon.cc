// Input to photon: how long a key press on a device takes to show on its
// screen. A window of our own on a private Xvfb flips black/white on every
// key press and keeps its own timestamps; the built tandrel-companion,
// listening on a tailnet address in a network namespace, streams the
// display at 60 frames a second to a paired device on the sealed protocol,
// which sends the key and decodes each frame with libavcodec until a
// picture shows the flip. Then x11vnc serves the same display to an RFB
// viewer of our own (TCP_NODELAY, as every real viewer) that sends the
// same key and reads each update, once at x11vnc's defaults and once tuned
// for latency (-threads -defer 0 -wait 1 -nonap).
//
// Each is measured with the window at 256x256 and at 600x600, over
// loopback and over a veth link shaped with tbf at 100 and 20 Mbit/s both
// ways; on the shaped links the window flips between two photo-like
// pictures instead, and the viewer asks for raw pixels and, as a real
// viewer would there, for ZRLE. Prints p50/p99 of each, where our time
// goes, and the ratios: on loopback against the tuned x11vnc, on the links
// against the better of its raw and ZRLE.
//
// Usage: bench_input_to_photon [--trials N] [--no-peer]   (default 200 per
// measurement; needs root, ip, tc, Xvfb, and x11vnc for the comparison)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/latency_percentiles.h"
#include "latency/flip_window.h"
#include "latency/frame_trace_log.h"
#include "latency/photon_trials.h"
#include "latency/shaped_link.h"
#include "storm/companion_process.h"
#include "storm/rfb_client.h"
#include "storm/storm_devices.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using bench::PhotonTrial;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "100.64.0.1";
constexpr const char* kDeviceAddress = "100.64.0.2";
constexpr std::uint16_t kPort = 59590;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// The window's upper left corner stays; the probe sits 60 px inside it,
// clear of the cursor at the centre of the screen.
constexpr int kWindowLeft = 660;
constexpr int kWindowTop = 240;
constexpr bench::ProbePoint kProbe{720, 300, kScreenWidth, kScreenHeight};
constexpr int kWindowSides[] = {256, 600};

constexpr double kLoopbackTarget = 1.0;
constexpr double kShapedLinkTarget = 0.5;

// On loopback the window flips between solid black and white. A solid
// flip is what ZRLE compresses best (runs, a one-colour palette) and
// shows the user nothing a link strains at, so on the shaped links it
// flips between two photo-like pictures, the same for every viewer.
struct Link {
  const char* name;
  int megabitsPerSecond;  // 0: loopback, inside the companion's namespace
  bench::FlipWindow::Pattern pattern;
};
constexpr Link kLinks[] = {{"loopback", 0, bench::FlipWindow::Pattern::solid},
                           {"100 Mbit/s", 100, bench::FlipWindow::Pattern::photo},
                           {"20 Mbit/s", 20, bench::FlipWindow::Pattern::photo}};
constexpr bench::FlipWindow::Probe kProbeInWindow{kProbe.x - kWindowLeft, kProbe.y - kWindowTop};

const char* patternName(bench::FlipWindow::Pattern pattern) {
  return pattern == bench::FlipWindow::Pattern::solid ? "solid black/white" : "photo-like pictures";
}

struct Arguments {
  std::size_t trials = 200;
  bool peer = true;
};

bool parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--trials" && i + 1 < argc) {
      const int trials = std::atoi(argv[++i]);
      if (trials < 1) return false;
      arguments.trials = static_cast<std::size_t>(trials);
    } else if (argument == "--no-peer") {
      arguments.peer = false;
    } else {
      return false;
    }
  }
  return true;
}

int fail(const std::string& why, const std::filesystem::path& log = {}) {
  std::fprintf(stderr, "bench_input_to_photon: %s\n", why.c_str());
  if (!log.empty()) std::fprintf(stderr, "%s", testing::readFile(log).c_str());
  return 1;
}

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

using Step = std::function<Clock::duration(const PhotonTrial&)>;

bench::Percentiles step(const std::vector<PhotonTrial>& trials, const Step& of) {
  std::vector<double> values;
  values.reserve(trials.size());
  for (const PhotonTrial& trial : trials) values.push_back(ms(of(trial)));
  return bench::percentiles(std::move(values));
}

void printStep(const char* name, const std::vector<PhotonTrial>& trials, const Step& of) {
  const bench::Percentiles at = step(trials, of);
  std::printf("    %-60s p50 %6.1f ms   p99 %6.1f ms\n", name, at.p50Ms, at.p99Ms);
}

Clock::duration total(const PhotonTrial& trial) { return trial.shownAt - trial.sentAt; }

// The companion's own times for the frame a trial showed, if it traced it.
const bench::FrameSteps* tracedSteps(const std::map<std::int64_t, bench::FrameSteps>& trace, const PhotonTrial& trial) {
  if (!trial.grabbedAt) return nullptr;
  const std::int64_t frame =
      std::chrono::duration_cast<std::chrono::nanoseconds>(trial.grabbedAt->time_since_epoch()).count();
  // The device's clock reading went through a division: the nearest frame.
  const auto after = trace.lower_bound(frame - 1000);
  return after != trace.end() && after->first <= frame + 1000 ? &after->second : nullptr;
}

// Grabbed to first bytes, per step of the companion's frame trace.
void printTracedSplit(const std::vector<PhotonTrial>& trials, const std::map<std::int64_t, bench::FrameSteps>& trace) {
  struct Split {
    const char* from;
    const char* to;
    const char* name;
  };
  static constexpr Split kSplits[] = {
      {"grabbed", "read", "grabbed -> read (X shared-memory grab)"},
      {"read", "converted", "read -> converted (cursor, BGRX to NV12)"},
      {"converted", "encodeStarted", "converted -> x264 call (to the encoder's thread)"},
      {"encodeStarted", "encoded", "x264 call"},
      {"encoded", "delivered", "encoded -> video route (copy, delivery queue)"},
      {"delivered", "sealing", "video route -> sealing (the channel's queue)"},
      {"sealing", "sealed", "sealing"},
      {"sealed", "written", "sealed -> written (the socket's strand, write)"},
  };
  std::vector<std::pair<const PhotonTrial*, const bench::FrameSteps*>> traced;
  for (const PhotonTrial& trial : trials) {
    if (const auto* steps = tracedSteps(trace, trial)) traced.emplace_back(&trial, steps);
  }
  std::printf("    grabbed -> first bytes, per step (%zu of %zu frames traced):\n", traced.size(), trials.size());
  if (traced.empty()) return;
  // In milliseconds after the grab, which is the frame's own time.
  const auto at = [](const bench::FrameSteps& steps, std::string_view step) {
    const auto found = steps.find(step);
    return found == steps.end() ? 0.0 : found->second;
  };
  const auto print = [&](const char* name, auto&& of) {
    std::vector<double> values;
    for (const auto& [trial, steps] : traced) values.push_back(of(*trial, *steps));
    const bench::Percentiles p = bench::percentiles(std::move(values));
    std::printf("      %-58s p50 %6.2f ms   p99 %6.2f ms\n", name, p.p50Ms, p.p99Ms);
  };
  for (const Split& split : kSplits) {
    print(split.name, [&](const PhotonTrial&, const bench::FrameSteps& steps) {
      return at(steps, split.to) - at(steps, split.from);
    });
  }
  print("written -> first bytes at the device", [&](const PhotonTrial& trial, const bench::FrameSteps& steps) {
    return ms(*trial.firstBytesAt - *trial.grabbedAt) - at(steps, "written");
  });
}

// Where the time of one viewer's trials goes, step by step.
void printBreakdown(const std::vector<PhotonTrial>& trials, bool grabTimes,
                    const std::map<std::int64_t, bench::FrameSteps>* trace = nullptr) {
  printStep("key sent -> picture shows the flip", trials, total);
  printStep("  device -> X client reads the key", trials, [](auto& t) { return t.flip.keySeenAt - t.sentAt; });
  printStep("  X client reads the key -> drawn", trials, [](auto& t) { return t.flip.drawnAt - t.flip.keySeenAt; });
  if (!grabTimes) {
    printStep("  drawn -> update at the viewer", trials, [](auto& t) { return t.receivedAt - t.flip.drawnAt; });
    return;
  }
  printStep("  drawn -> grabbed", trials, [](auto& t) { return *t.grabbedAt - t.flip.drawnAt; });
  printStep("  grabbed -> first bytes at the device (encode, seal, write)", trials,
            [](auto& t) { return *t.firstBytesAt - *t.grabbedAt; });
  if (trace) printTracedSplit(trials, *trace);
  printStep("  first bytes -> whole frame read and opened", trials,
            [](auto& t) { return t.receivedAt - *t.firstBytesAt; });
  printStep("  frame at the device -> decoded", trials, [](auto& t) { return t.shownAt - t.receivedAt; });
}

}  // namespace

// One measurement's key: who served it, over which link, at which size.
struct Key {
  std::string server;
  std::string link;
  int side = 0;
  bool operator<(const Key& other) const {
    return std::tie(server, link, side) < std::tie(other.server, other.link, other.side);
  }
};

std::string vncName(bool tuned, bench::RfbEncoding encoding) {
  return std::string("x11vnc ") + (tuned ? "tuned" : "defaults") +
         (encoding == bench::RfbEncoding::zrle ? ", ZRLE" : ", raw");
}

// A ratio with its verdict where the peer is the target's (target > 0).
void printRatio(const char* against, const bench::Percentiles& ours, double peerP50, double peerP99,
                double target = 0) {
  const double p50 = ours.p50Ms / peerP50, p99 = ours.p99Ms / peerP99;
  std::printf("    ratio against %-38s p50 %.2f   p99 %.2f", against, p50, p99);
  if (target > 0) {
    std::printf("   (target <= %.2f each: %s)", target, p50 <= target && p99 <= target ? "met" : "MISSED");
  }
  std::printf("\n");
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr, "usage: bench_input_to_photon [--trials N] [--no-peer]\n");
    return 2;
  }
  if (!testing::isRoot()) return fail("needs root for the network namespaces");
  for (const char* tool : {"ip", "tc", "Xvfb"}) {
    if (!testing::hasTool(tool)) return fail(std::string("needs ") + tool);
  }
  testing::XvfbServer xvfb;  // 1920x1080
  if (!xvfb.started()) return fail("no Xvfb: " + xvfb.failure());
  testing::NetnsLab lab("photon");
  const std::string ns = lab.add("h");
  if (!lab.addTailnetInterface(ns, "tailscale0", {kHost})) return fail(lab.failures());
  bench::ShapedLink link(lab, ns, kHost, kDeviceAddress);
  if (!link.ready()) return fail("cannot lay the shaped link: " + lab.failures());
  const auto over = [&](const Link& each) { return each.megabitsPerSecond == 0 ? ns : link.deviceNamespace(); };

  testing::TempDir temp;
  auto command = bench::companionCommand(ns, xvfb.displayName(), temp.path());
  // Each frame's steps in the log, read back for the split below.
  command.insert(command.end() - 1, "TANDREL_FRAME_TRACE=1");
  const auto keys = bench::pairDevices(temp.path(), 1);
  if (keys.empty()) return fail("cannot write the pairing");
  const auto appLog = temp.path() / "app.log";
  testing::ChildProcess app(command, {false, appLog.string()});
  if (!app.started()) return fail("cannot start the companion");
  if (!bench::waitForHello({ns, kHost, kPort}, 30s)) {
    return fail("the companion never answered on the tailnet address", appLog);
  }
  // The companion's own windows may have taken the focus when they opened.
  std::this_thread::sleep_for(2s);

  std::printf(
      "input to photon, %zu key presses a measurement: a window flips black/white on each, the viewer reads "
      "the flip\n",
      arguments.trials);
  std::printf(
      "  ours: the built tandrel-companion (tailnet listener in a network namespace, X11 capture, x264,\n"
      "  XTest input), a device on the sealed protocol streaming at 60 frames a second, decoding with "
      "libavcodec\n");
  std::printf("  Xvfb %s %dx%d on %u cores: a shared machine, so the figures are noisy\n", xvfb.displayName().c_str(),
              kScreenWidth, kScreenHeight, std::thread::hardware_concurrency());
  std::map<Key, bench::Percentiles> results;
  for (const Link& each : kLinks) {
    if (!link.shape(each.megabitsPerSecond)) return fail("cannot shape the link: " + lab.failures());
    for (const int side : kWindowSides) {
      bench::FlipWindow window(xvfb.displayName(), {kWindowLeft, kWindowTop, side, side}, each.pattern, kProbeInWindow);
      if (!window.opened()) return fail("cannot open the window on " + xvfb.displayName());
      window.focus();
      const bench::PhotonRun ours =
          bench::runCompanionTrials({over(each), kHost, kPort}, keys[0], window, kProbe, arguments.trials);
      if (!ours.failure.empty()) return fail("ours: " + ours.failure, appLog);
      std::size_t named = 0;
      for (const PhotonTrial& trial : ours.trials) named += trial.appliedInputNamed ? 1 : 0;
      std::printf("  tandrel-companion, %s, window %dx%d flipping %s, load average %s:\n", each.name, side, side,
                  patternName(each.pattern), bench::loadAverage().c_str());
      const auto trace = bench::readFrameTrace(testing::readFile(appLog));
      printBreakdown(ours.trials, true, &trace);
      std::printf("    the frame's applied input named the key press in %zu of %zu trials\n", named,
                  ours.trials.size());
      results[{"ours", each.name, side}] = step(ours.trials, total);
    }
  }
  app.terminate(10s);
  link.shape(0);

  if (!arguments.peer) return 0;
  if (!testing::hasTool("x11vnc")) {
    std::printf("peer: x11vnc is not installed\n");
    return 0;
  }
  for (const bool tuned : {false, true}) {
    auto vnc = bench::startX11vnc(ns, xvfb.displayName(), temp.path() / "vnc.log", {tuned, kHost});
    if (!vnc) return fail("peer: " + vnc.error());
    for (const Link& each : kLinks) {
      if (!link.shape(each.megabitsPerSecond)) return fail("cannot shape the link: " + lab.failures());
      for (const auto encoding : {bench::RfbEncoding::raw, bench::RfbEncoding::zrle}) {
        if (encoding == bench::RfbEncoding::zrle && each.megabitsPerSecond == 0) continue;
        for (const int side : kWindowSides) {
          bench::FlipWindow window(xvfb.displayName(), {kWindowLeft, kWindowTop, side, side}, each.pattern,
                                   kProbeInWindow);
          if (!window.opened()) return fail("cannot open the window on " + xvfb.displayName());
          window.focus();
          const bench::PhotonRun theirs =
              bench::runVncTrials(over(each), {kHost, encoding}, window, kProbe, arguments.trials);
          if (!theirs.failure.empty()) return fail("peer: " + theirs.failure, temp.path() / "vnc.log");
          std::printf("  %s, %s, window %dx%d flipping %s, load average %s:\n", vncName(tuned, encoding).c_str(),
                      each.name, side, side, patternName(each.pattern), bench::loadAverage().c_str());
          printBreakdown(theirs.trials, false);
          results[{vncName(tuned, encoding), each.name, side}] = step(theirs.trials, total);
        }
      }
    }
    vnc->get()->terminate(10s);
    link.shape(0);
  }

  std::printf("summary, key press to picture (p50 / p99 ms):\n");
  for (const Link& each : kLinks) {
    for (const int side : kWindowSides) {
      std::printf("  %s, window %dx%d flipping %s\n", each.name, side, side, patternName(each.pattern));
      for (const auto& [key, at] : results) {
        if (key.link == each.name && key.side == side) {
          std::printf("    %-34s %6.1f / %6.1f\n", key.server.c_str(), at.p50Ms, at.p99Ms);
        }
      }
      const bench::Percentiles& ours = results.at({"ours", each.name, side});
      const auto& defaults = results.at({vncName(false, bench::RfbEncoding::raw), each.name, side});
      printRatio("x11vnc defaults, raw", ours, defaults.p50Ms, defaults.p99Ms);
      if (each.megabitsPerSecond == 0) {
        const auto& peer = results.at({vncName(true, bench::RfbEncoding::raw), each.name, side});
        printRatio("x11vnc tuned (the target's peer)", ours, peer.p50Ms, peer.p99Ms, kLoopbackTarget);
      } else {
        const auto& raw = results.at({vncName(true, bench::RfbEncoding::raw), each.name, side});
        const auto& zrle = results.at({vncName(true, bench::RfbEncoding::zrle), each.name, side});
        printRatio("x11vnc tuned, better of raw and ZRLE", ours, std::min(raw.p50Ms, zrle.p50Ms),
                   std::min(raw.p99Ms, zrle.p99Ms), kShapedLinkTarget);
      }
    }
  }
  return 0;
}
