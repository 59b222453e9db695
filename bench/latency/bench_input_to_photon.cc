// Input to photon: how long a key press on a device takes to show on its
// screen. A window of our own on a private Xvfb flips black/white on every
// key press and keeps its own timestamps; the built tandrel-companion,
// listening on a tailnet address in a network namespace, streams the
// display at 60 frames a second to a paired device on the sealed protocol,
// which sends the key and decodes each frame with libavcodec until a
// picture shows the flip. Then x11vnc (its defaults) serves the same
// display to a raw-encoding RFB viewer of our own that sends the same key
// and reads each update. Prints p50/p99 of both, their ratio and where our
// time goes, from the window's timestamps, the frames' grab times and when
// each frame's first bytes reached the device.
//
// Usage: bench_input_to_photon [--trials N] [--no-peer]   (default 400;
// needs root, ip, Xvfb, and x11vnc for the comparison)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/latency_percentiles.h"
#include "latency/flip_window.h"
#include "latency/photon_trials.h"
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
constexpr std::uint16_t kPort = 59590;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// The window covers the middle of the screen; the probe sits in its upper
// left, clear of the cursor at the centre.
constexpr bench::FlipWindow::Area kWindow{660, 240, 600, 600};
constexpr bench::ProbePoint kProbe{720, 300, kScreenWidth, kScreenHeight};

struct Arguments {
  std::size_t trials = 400;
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

// Where the time of one viewer's trials goes, step by step.
void printBreakdown(const std::vector<PhotonTrial>& trials, bool grabTimes) {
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
  printStep("  first bytes -> whole frame read and opened", trials, [](auto& t) { return t.receivedAt - *t.firstBytesAt; });
  printStep("  frame at the device -> decoded", trials, [](auto& t) { return t.shownAt - t.receivedAt; });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr, "usage: bench_input_to_photon [--trials N] [--no-peer]\n");
    return 2;
  }
  if (!testing::isRoot()) return fail("needs root for the network namespace");
  for (const char* tool : {"ip", "Xvfb"}) {
    if (!testing::hasTool(tool)) return fail(std::string("needs ") + tool);
  }
  testing::XvfbServer xvfb;  // 1920x1080
  if (!xvfb.started()) return fail("no Xvfb: " + xvfb.failure());
  bench::FlipWindow window(xvfb.displayName(), kWindow);
  if (!window.opened()) return fail("cannot open the window on " + xvfb.displayName());
  testing::NetnsLab lab("photon");
  const std::string ns = lab.add("h");
  if (!lab.addTailnetInterface(ns, "tailscale0", {kHost})) return fail(lab.failures());

  testing::TempDir temp;
  const auto command = bench::companionCommand(ns, xvfb.displayName(), temp.path());
  const auto keys = bench::pairDevices(temp.path(), 1);
  if (keys.empty()) return fail("cannot write the pairing");
  const auto appLog = temp.path() / "app.log";
  testing::ChildProcess app(command, {false, appLog.string()});
  if (!app.started()) return fail("cannot start the companion");
  const bench::StormEndpoint endpoint{ns, kHost, kPort};
  if (!bench::waitForHello(endpoint, 30s)) return fail("the companion never answered on the tailnet address", appLog);
  // The companion's own windows may have taken the focus when they opened.
  std::this_thread::sleep_for(2s);
  window.focus();

  std::printf("input to photon over %zu key presses: a window flips black/white on each, the viewer reads the flip\n",
              arguments.trials);
  std::printf("  ours: the built tandrel-companion (tailnet listener in a network namespace, X11 capture, x264,\n"
              "  XTest input), a device on the sealed protocol streaming at 60 frames a second, decoding with "
              "libavcodec\n");
  std::printf("  Xvfb %s %dx%d; load average %s on %u cores: a shared machine, so the figures are noisy\n",
              xvfb.displayName().c_str(), kScreenWidth, kScreenHeight, bench::loadAverage().c_str(),
              std::thread::hardware_concurrency());
  const bench::PhotonRun ours = bench::runCompanionTrials(endpoint, keys[0], window, kProbe, arguments.trials);
  if (!ours.failure.empty()) return fail("ours: " + ours.failure, appLog);
  app.terminate(10s);
  std::size_t named = 0;
  for (const PhotonTrial& trial : ours.trials) named += trial.appliedInputNamed ? 1 : 0;
  std::printf("  tandrel-companion:\n");
  printBreakdown(ours.trials, true);
  std::printf("    the frame's applied input named the key press in %zu of %zu trials\n", named, ours.trials.size());

  if (!arguments.peer) return 0;
  if (!testing::hasTool("x11vnc")) {
    std::printf("peer: x11vnc is not installed\n");
    return 0;
  }
  auto vnc = bench::startX11vnc(ns, xvfb.displayName(), temp.path() / "vnc.log");
  if (!vnc) return fail("peer: " + vnc.error());
  window.focus();
  const bench::PhotonRun theirs = bench::runVncTrials(ns, window, kProbe, arguments.trials);
  if (!theirs.failure.empty()) return fail("peer: " + theirs.failure, temp.path() / "vnc.log");
  std::printf("  x11vnc (defaults), a raw-encoding RFB viewer of our own; load average %s:\n",
              bench::loadAverage().c_str());
  printBreakdown(theirs.trials, false);
  const bench::Percentiles our = step(ours.trials, total);
  const bench::Percentiles peer = step(theirs.trials, total);
  std::printf("ratio (companion / x11vnc): p50 %.2f   p99 %.2f   (target <= 0.45 each)\n", our.p50Ms / peer.p50Ms,
              our.p99Ms / peer.p99Ms);
  return 0;
}
