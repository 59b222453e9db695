// Hostile tailnet nodes against the built tandrel-companion, on a tailnet
// address in a network namespace: N addresses (default 20) each hold two
// unauthenticated connections and reopen whatever closes, in one mode at a
// time: idle; an authenticationRequest for an unknown fingerprint; that
// request one byte every 0.5 s; an authenticationRequest naming the paired
// device's own fingerprint, never answered; with a code open, a
// pairingRequest and waiting; a pairingRequest and a wrong code. Meanwhile
// the paired device tries 60 sessions in 20 s; while the nodes wait in
// pairing, new devices also send their pairingRequest, wait 30 s as a
// person typing, then the right code, 5 times, each with a new code. Prints
// the figures per mode and PASS when every mode let at least 95 % of the
// sessions in and every new device paired (exit 1 otherwise), with the CPU
// time the companion's main thread and all its threads spent in each mode.
//
// Usage: bench_admission_flood [--companion PATH] [--nodes N] [--typing S] [--pairings P] [--mode M]...
// (PATH: another build's bin/tandrel-companion, for figures side by side;
// needs root, ip, Xvfb, xdotool, python3 with cryptography and pyatspi,
// at-spi2-core)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_tally.h"
#include "storm/companion_process.h"
#include "support/admission_flood_rig.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/pairing_code_on_screen.h"
#include "ui_rig/session_helpers.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using testing::AdmissionFloodRig;

constexpr int kTries = 60;
constexpr int kSessionSeconds = 20;
constexpr double kRequired = 0.95;
// The window answers AT-SPI on the main thread, which the flood keeps busy.
constexpr std::chrono::seconds kCodeLimit{60};

struct Arguments {
  std::string companion = TANDREL_COMPANION;
  int nodes = 20;
  int typingSeconds = 30;
  int pairings = 5;
  std::vector<std::string> modes;
};

bool parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (argument == "--companion") {
      arguments.companion = value;
    } else if (argument == "--nodes") {
      arguments.nodes = std::atoi(value.c_str());
    } else if (argument == "--typing") {
      arguments.typingSeconds = std::atoi(value.c_str());
    } else if (argument == "--pairings") {
      arguments.pairings = std::atoi(value.c_str());
    } else if (argument == "--mode") {
      arguments.modes.push_back(value);
    } else {
      return false;
    }
  }
  // Wrong codes last: the lockout they earn keeps new codes away.
  if (arguments.modes.empty()) arguments.modes = {"idle", "refused", "trickle", "claim", "pairing", "wrongcode"};
  return arguments.nodes >= 1 && arguments.nodes <= 250 && arguments.typingSeconds >= 0 && arguments.pairings >= 0;
}

int fail(const std::string& why, const std::string& log = {}) {
  std::fprintf(stderr, "bench_admission_flood: %s\n%s", why.c_str(), log.c_str());
  return 1;
}

bool opensACode(const std::string& mode) { return mode == "wrongcode" || mode == "pairing"; }

// How often the app's watchdog found its main thread silent so far.
std::size_t silences(const std::string& log) {
  std::size_t count = 0;
  for (auto at = log.find("Main thread silent"); at != std::string::npos; at = log.find("Main thread silent", at + 1)) {
    ++count;
  }
  return count;
}

double number(const base::Json& result, const char* key) {
  return result.contains(key) && result[key].is_number() ? result[key].get<double>() : 0.0;
}

double mainCpuSeconds(const bench::ThreadTally& tally) {
  for (const auto& named : tally.byName()) {
    if (named.name.ends_with(" (main)")) return named.cpuSeconds;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: bench_admission_flood [--companion PATH] [--nodes N] [--typing S] [--pairings P] "
                 "[--mode M]...\n");
    return 2;
  }
  if (!testing::isRoot()) return fail("needs root for the network namespaces");
  for (const char* tool : {"ip", "Xvfb", "xdotool", "/usr/libexec/at-spi-bus-launcher"}) {
    if (!testing::hasTool(tool)) return fail(std::string("needs ") + tool);
  }
  if (testing::runShell("/usr/bin/python3 -c 'import cryptography, pyatspi' 2>/dev/null") != 0) {
    return fail("needs python3-cryptography and python3-pyatspi");
  }
  testing::XvfbServer xvfb(testing::XvfbServer::Options{1280, 800, 24, {}});
  if (!xvfb.started()) return fail("no Xvfb: " + xvfb.failure());
  testing::PrivateDBus bus;
  if (!bus.ok()) return fail("no private session bus");
  testing::AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  if (!accessibility.ready) return fail("no AT-SPI bus", accessibility.process->log());
  testing::TempDir temp;
  AdmissionFloodRig rig(arguments.companion, temp.path(), arguments.nodes);
  if (!rig.build()) return fail(rig.failures());
  if (!rig.start(xvfb.displayName(), bus.address(), {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1"}) ||
      !rig.app().waitForWindow(xvfb.displayName())) {
    return fail("the companion did not start", rig.app().logText());
  }

  std::printf("%s\n", arguments.companion.c_str());
  std::printf("%d nodes x 2 connections reopening at once; the paired device tries %d sessions in %d s\n",
              arguments.nodes, kTries, kSessionSeconds);
  std::printf("  real: the built tandrel-companion listening on %s in a network namespace; nodes and devices are\n"
              "  tests/e2e/admission_flood_peer.py; load average %s on %u cores: a shared machine\n",
              AdmissionFloodRig::kHost, bench::loadAverage().c_str(), std::thread::hardware_concurrency());
  bool pass = true;
  std::string code;
  for (const auto& mode : arguments.modes) {
    if (opensACode(mode)) {
      code = testing::clickForNewPairingCode(bus.address(), xvfb.displayName(), code, kCodeLimit);
      if (code.empty()) return fail("no pairing code on screen", rig.app().logText());
    }
    auto nodes = rig.flood(mode);
    if (!nodes) return fail("the nodes did not start in mode " + mode, testing::readFile(rig.floodLog(mode)));
    bench::ThreadTally tally(rig.app().process()->pid());
    tally.sample();
    const auto began = std::chrono::steady_clock::now();
    auto device = rig.startDevice(kTries, kSessionSeconds);
    int paired = 0;
    int pairings = mode == "pairing" ? arguments.pairings : 0;
    std::string pairingErrors;
    for (int n = 0; n < pairings; ++n) {
      if (n > 0) code = testing::clickForNewPairingCode(bus.address(), xvfb.displayName(), code, kCodeLimit);
      if (code.empty()) {
        pairingErrors += " no new code;";
        continue;
      }
      auto newDevice = rig.startNewDevice(code, arguments.typingSeconds);
      const auto result = AdmissionFloodRig::result(*newDevice, std::chrono::seconds(arguments.typingSeconds + 60));
      if (result.value("paired", false)) {
        ++paired;
      } else {
        pairingErrors += " " + (result.is_null() ? std::string("no result") : result.value("error", "")) + ";";
      }
    }
    const auto sessions = AdmissionFloodRig::result(*device, 300s);
    const bool flooding = nodes->isRunning();
    tally.sample();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    nodes.reset();
    if (sessions.is_null()) return fail("the device gave no result in mode " + mode, rig.app().logText());
    const int authenticated = sessions.value("authenticated", 0);
    const bool modePass = authenticated >= kRequired * kTries && paired == pairings && flooding;
    pass = pass && modePass;
    std::printf("  %-10s %2d/%d sessions in %.1f s (opening median %.3f s, slowest %.3f s)", mode.c_str(),
                authenticated, kTries, sessions.value("seconds", 0.0), number(sessions, "median"),
                number(sessions, "slowest"));
    if (pairings > 0) std::printf("; new devices paired %d/%d after %d s each", paired, pairings, arguments.typingSeconds);
    std::printf("%s; watchdog silences so far %zu  errors %s%s\n", flooding ? "" : " (the flood ended early)",
                silences(rig.app().logText()), sessions["errors"].dump().c_str(), pairingErrors.c_str());
    std::printf("  %-10s CPU over %.0f s: main thread %.1f s, all threads %.1f s\n", "", wall, mainCpuSeconds(tally),
                tally.cpuSeconds());
  }
  std::printf("%s (load average now %s)\n", pass ? "PASS" : "FAIL", bench::loadAverage().c_str());
  return pass ? 0 : 1;
}
