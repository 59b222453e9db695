/*
 * Joins two network namespaces with a veth pair, runs the companion in one and starts Python peers
 * that connect to it. build() has to come first, because it sets the namespace names that the app
 * and the peers are started in; start() then brings the app up. The peers are handed to the caller
 * as child processes, and result() reads the JSON line they print.
 */
#include "support/admission_flood_rig.h"

#include <utility>

#include "support/test_environment.h"

namespace tandrel::testing {

namespace {

// The number is the last part of the address, so 1 to 254 are the usable nodes of the one /24
// route that build() adds.
std::string nodeAddress(int n) { return "100.64.1." + std::to_string(n); }

}  // namespace

AdmissionFloodRig::AdmissionFloodRig(const std::filesystem::path& built, const std::filesystem::path& root, int nodes)
    : root_(root), nodes_(nodes), lab_("af") {
  // Only prepares the app and its paired device; the process starts in start(), once its namespace
  // exists.
  app_ = std::make_unique<CompanionAppProcess>(built, root_ / "app");
  device_ = app_->addPairedDevice("Python iPad");
}

AdmissionFloodRig::~AdmissionFloodRig() { app_.reset(); }  // ended before its namespace goes

bool AdmissionFloodRig::build() {
  host_ = lab_.add("h");
  nodes_ns_ = lab_.add("f");
  bool built = lab_.addTailnetInterface(host_, "tailscale0", {kHost}) &&
               lab_.run("ip link add veth-h netns " + host_ + " type veth peer name veth-f netns " + nodes_ns_) &&
               lab_.ip(host_, "addr add 10.202.0.1/24 dev veth-h") && lab_.ip(host_, "link set veth-h up") &&
               lab_.ip(nodes_ns_, "addr add 10.202.0.2/24 dev veth-f") && lab_.ip(nodes_ns_, "link set veth-f up") &&
               lab_.ip(host_, "route add 100.64.1.0/24 via 10.202.0.2") &&
               lab_.ip(host_, std::string("route add ") + kNewDeviceAddress + "/32 via 10.202.0.2") &&
               lab_.ip(nodes_ns_, std::string("route add ") + kHost + "/32 via 10.202.0.1") &&
               lab_.addAddress(nodes_ns_, "veth-f", kNewDeviceAddress);
  // Stops at the first address that fails; with no nodes the loop adds nothing.
  for (int n = 1; built && n <= nodes_; ++n) built = lab_.addAddress(nodes_ns_, "veth-f", nodeAddress(n));
  return built;
}

bool AdmissionFloodRig::start(const std::string& display, const std::string& sessionBus,
                              std::vector<std::string> extra, bool fileSecretStore) {
  CompanionAppProcess::Environment environment{host_, display, sessionBus};
  environment.extra = std::move(extra);
  environment.fileSecretStore = fileSecretStore;
  // The hello is awaited only if the process started.
  return app_->start(environment) && !app_->waitForHello(host_, kHost).is_null();
}

std::vector<std::string> AdmissionFloodRig::peer(const std::string& ns, std::vector<std::string> arguments) const {
  std::vector<std::string> command = {"ip", "netns", "exec", ns, "/usr/bin/python3",
                                      (sourceDir() / "tests/e2e/admission_flood_peer.py").string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::unique_ptr<ChildProcess> AdmissionFloodRig::flood(const std::string& mode) {
  std::vector<std::string> arguments = {"attack", kHost, std::to_string(kDefaultPort),
                                        mode == "claim" ? "claim:" + device_.keys.fingerprint : mode};
  for (int n = 1; n <= nodes_; ++n) arguments.push_back(nodeAddress(n));
  auto nodes = std::make_unique<ChildProcess>(peer(nodes_ns_, arguments),
                                              ChildProcess::Options{true, floodLog(mode).string()});
  // On a timeout the child process object is destroyed here and the caller gets null.
  if (!nodes->waitForLine("flooding", std::chrono::seconds(20))) return nullptr;
  return nodes;
}

// Runs in the companion's own namespace, so its sessions do not cross the veth pair as the nodes'
// do.
std::unique_ptr<ChildProcess> AdmissionFloodRig::startDevice(int tries, int seconds) {
  return std::make_unique<ChildProcess>(
      peer(host_, {"device", kHost, std::to_string(kDefaultPort), "@" + device_.pairingFile.string(),
                   std::to_string(tries), std::to_string(seconds)}),
      ChildProcess::Options{true, (root_ / "device.log").string()});
}

std::unique_ptr<ChildProcess> AdmissionFloodRig::startNewDevice(const std::string& code, int waitSeconds) {
  // Counts up from 1, so each new device gets a file of its own, starting with new-device-1.json.
  const auto file = root_ / ("new-device-" + std::to_string(++newDevices_) + ".json");
  return std::make_unique<ChildProcess>(peer(nodes_ns_, {"pair", kHost, std::to_string(kDefaultPort), code,
                                                         std::to_string(waitSeconds), file.string(),
                                                         kNewDeviceAddress}),
                                        ChildProcess::Options{true, (root_ / "new-device.log").string()});
}

base::Json AdmissionFloodRig::result(ChildProcess& peer, std::chrono::seconds limit) {
  // Skips other output until a line starts with a brace. A line that does not parse gives null,
  // just as a timeout does.
  auto line = peer.waitFor([](const std::string& text) { return text.starts_with("{"); }, limit);
  if (!line) return nullptr;
  auto parsed = base::parseJson(*line);
  return parsed ? *parsed : base::Json(nullptr);
}

}  // namespace tandrel::testing
