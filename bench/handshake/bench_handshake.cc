// The time from hello to sessionAccepted of a paired device whose shared
// key is in an unlocked gnome-keyring on a private bus, for each companion
// executable given (default: the one built here), in alternating rounds of
// one run, so two builds compare under the same load.
//
//   bench_handshake [--handshakes N] [EXECUTABLE...]
//
// Needs root (network namespaces), Xvfb, the keyring rig's tools and
// python3-cryptography.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/companion_bundle_info.h"
#include "base/json.h"
#include "network/secret_store.h"
#include "platform/keyring/keychain_secret_store.h"
#include "support/companion_app_process.h"
#include "support/gnome_keyring.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tandrel;
using namespace tandrel::testing;

constexpr const char* kHost = "100.64.0.1";
constexpr int kRounds = 2;

// One executable under test. `milliseconds` gathers the samples of both rounds, so the percentiles
// are taken over the joined set and not per round.
struct Candidate {
  fs::path executable;
  std::unique_ptr<CompanionAppProcess> app;
  AppPairedDevice device;
  std::vector<double> milliseconds;
};

// `count` sessions one after another; the times from hello to
// sessionAccepted, or none when the device failed.
std::vector<double> timeHandshakes(const std::string& ns, const AppPairedDevice& device, int count) {
  // The exit status is not looked at: success means that the first output line is JSON with
  // "milliseconds". Errors share the stream through 2>&1, so a failure can print what the script
  // said. The timeout bounds a device that hangs to ten minutes.
  std::string output;
  runShell("timeout 600 " + NetnsLab::exec(ns) + "/usr/bin/python3 " +
               (sourceDir() / "bench/handshake/handshake_timer.py").string() + " " + kHost + " " +
               std::to_string(kDefaultPort) + " " + device.pairingFile.string() + " " + std::to_string(count) +
               " 2>&1",
           &output);
  auto result = base::parseJson(output.substr(0, output.find('\n')));
  if (!result || !result->contains("milliseconds")) {
    std::fprintf(stderr, "the device failed: %s\n", output.c_str());
    return {};
  }
  return (*result)["milliseconds"].get<std::vector<double>>();
}

// Sorts its own copy, so the caller's samples keep their order. Without samples the result is 0.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is the fraction of the count, rounded down: of 200 values, 0.5 gives index 100 and
  // 0.9 gives 180. The min keeps a fraction of 1 from running past the end.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// -1 stands for a load that could not be read.
double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The total for each candidate, split evenly over the rounds.
  int handshakes = 200;
  std::vector<Candidate> candidates;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--handshakes" && i + 1 < argc) {
      handshakes = std::atoi(argv[++i]);
    } else {
      candidates.push_back({fs::absolute(argument), nullptr, {}, {}});
    }
  }
  if (candidates.empty()) candidates.push_back({TANDREL_COMPANION, nullptr, {}, {}});
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root for its network namespace\n");
    return 2;
  }
  // Holds the first tool found missing; the loop below looks further only while nothing is.
  std::optional<std::string> missing = GnomeKeyring::missingTool(false);
  for (const char* tool : {"Xvfb", "ip"}) {
    if (!missing && !hasTool(tool)) missing = tool;
  }
  if (missing) {
    std::fprintf(stderr, "needs %s\n", missing->c_str());
    return 2;
  }

  XvfbServer xvfb;
  TempDir temp;
  if (!xvfb.started()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // Never locked, so without a prompter.
  GnomeKeyring keyring(temp.path() / "keyring");
  if (!keyring.ok()) {
    std::fprintf(stderr, "gnome-keyring-daemon did not start:\n%s\n", keyring.log().c_str());
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.busAddress().c_str(), 1);

  NetnsLab lab("hs");
  const std::string ns = lab.add("h");
  if (!lab.addTailnetInterface(ns, "tailscale0", {kHost})) {
    std::fprintf(stderr, "%s\n", lab.failures().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    // A numbered folder for each candidate keeps their state apart, even when the same executable
    // is given twice.
    candidate.app = std::make_unique<CompanionAppProcess>(candidate.executable, temp.path() / ("app-" + std::to_string(i)));
    if (i > 0) {
      // One device for all: each app's first load deletes keys its list
      // does not name.
      fs::create_directories(candidate.app->defaultsFile().parent_path());
      // The loop goes in order, so the first candidate already has its device when the others copy
      // from it. This must happen before the apps are started below.
      fs::copy_file(candidates[0].app->defaultsFile(), candidate.app->defaultsFile(),
                    fs::copy_options::overwrite_existing);
      candidate.device = candidates[0].device;
      continue;
    }
    candidate.device = candidate.app->addPairedDevice("Bench iPad");
    // The keyring entry has to be under the service name and key name the app looks up, so both
    // are derived here from the app's own identifier and the device's fingerprint.
    const std::string service = platform::KeychainSecretStore::defaultService(
        app::CompanionBundleInfo::forExecutable(candidate.app->executable()).identifier());
    const auto& key = candidate.device.keys.sharedKey;
    // Written from this process, whose session bus address was pointed at the private keyring
    // above; without that the key would go to another bus.
    if (!platform::KeychainSecretStore(service).write(
            base::Bytes(key.begin(), key.end()),
            std::string(network::kPairingKeyPrefix) + candidate.device.keys.fingerprint)) {
      std::fprintf(stderr, "cannot store the device's key in the keyring\n");
      return 1;
    }
  }

  CompanionAppProcess::Environment appEnvironment{ns, xvfb.displayName(), keyring.busAddress()};
  // The device's key was put in the keyring, so the app has to read it there and not from a file
  // store.
  appEnvironment.fileSecretStore = false;
  const double loadBefore = loadAverage();
  // With two candidates A and B the order is A, B, A, B, so a load that drifts during the run
  // falls on both.
  for (int round = 0; round < kRounds; ++round) {
    for (Candidate& candidate : candidates) {
      // The app must answer a hello before the timing starts, which keeps its launch out of the
      // samples.
      if (!candidate.app->start(appEnvironment) || candidate.app->waitForHello(ns, kHost).is_null()) {
        std::fprintf(stderr, "%s did not listen:\n%s\n", candidate.executable.c_str(),
                     candidate.app->logText().c_str());
        return 1;
      }
      // Integer division drops a remainder: 200 gives 100 in each round, but 5 gives 2 and so 4 in
      // all. A failed device adds no samples, and the run goes on; the printed count shows the
      // gap.
      const auto times = timeHandshakes(ns, candidate.device, handshakes / kRounds);
      candidate.milliseconds.insert(candidate.milliseconds.end(), times.begin(), times.end());
      // All candidates use the same address in one namespace, so each has to stop before the next
      // one starts.
      candidate.app->stop();
    }
  }
  std::printf("load %.1f .. %.1f\n", loadBefore, loadAverage());
  for (const Candidate& candidate : candidates) {
    std::printf("%s: %zu handshakes, hello to sessionAccepted median %.2f ms, p90 %.2f ms\n",
                candidate.executable.c_str(), candidate.milliseconds.size(), percentile(candidate.milliseconds, 0.5),
                percentile(candidate.milliseconds, 0.9));
  }
  return 0;
}
