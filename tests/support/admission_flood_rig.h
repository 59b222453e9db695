#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/netns_lab.h"

namespace tandrel::testing {

// The built companion in a namespace of its own on kHost with one paired
// device, and hostile tailnet nodes on `nodes` addresses of a second
// namespace behind a veth pair (where new devices have their own address,
// kNewDeviceAddress). Nodes, the device and new devices are
// tests/e2e/admission_flood_peer.py. For the admission's end-to-end test
// and its benchmark; needs what TANDREL_REQUIRE_NETNS_DEVICE_PEER checks.
class AdmissionFloodRig {
 public:
  static constexpr const char* kHost = "100.64.0.1";
  static constexpr const char* kNewDeviceAddress = "100.64.2.1";

  // Every file below `root`.
  AdmissionFloodRig(const std::filesystem::path& built, const std::filesystem::path& root, int nodes);
  AdmissionFloodRig(const AdmissionFloodRig&) = delete;
  AdmissionFloodRig& operator=(const AdmissionFloodRig&) = delete;
  ~AdmissionFloodRig();

  // The namespaces and addresses; false with failures() set.
  bool build();
  // Starts the app and waits for its hello; false otherwise (see the app's
  // log). `fileSecretStore` false: the Secret Service on `sessionBus`.
  bool start(const std::string& display, const std::string& sessionBus, std::vector<std::string> extra = {},
             bool fileSecretStore = true);

  // The nodes flooding in `mode` (the flood peer's modes; "claim" names the
  // paired device's fingerprint) once every one has connected; null when
  // they did not start (see floodLog()).
  std::unique_ptr<ChildProcess> flood(const std::string& mode);
  // The paired device's `tries` sessions, spread over `seconds` (0: one
  // after another), running until its result line. Read it with result().
  std::unique_ptr<ChildProcess> startDevice(int tries, int seconds);
  // A new device that waits `waitSeconds` before sending `code`.
  std::unique_ptr<ChildProcess> startNewDevice(const std::string& code, int waitSeconds);
  // The JSON line a peer started here printed; null when none came in `limit`.
  static base::Json result(ChildProcess& peer, std::chrono::seconds limit);

  CompanionAppProcess& app() { return *app_; }
  const AppPairedDevice& device() const { return device_; }
  const std::string& hostNamespace() const { return host_; }
  std::filesystem::path floodLog(const std::string& mode) const { return root_ / ("flood-" + mode + ".log"); }
  const std::string& failures() const { return lab_.failures(); }

 private:
  std::vector<std::string> peer(const std::string& ns, std::vector<std::string> arguments) const;

  std::filesystem::path root_;
  int nodes_;
  NetnsLab lab_;
  std::unique_ptr<CompanionAppProcess> app_;
  AppPairedDevice device_;
  std::string host_;
  std::string nodes_ns_;
  int newDevices_ = 0;
};

}  // namespace tandrel::testing
