#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "support/child_process.h"

namespace tandrel::testing {

// tests/e2e/interactive_device_peer.py: the independent Python device.
std::string interactiveDevicePeerScript();

// A fresh request id as the device writes it.
base::Json newRequestID();
// The device's command that sends `message` (none: nothing) and waits for
// the first message of `type`.
base::Json untilCommand(const std::string& type, std::optional<base::Json> message = std::nullopt,
                        std::optional<base::Json> payload = std::nullopt);
// Sends a message of `type` and waits for its acknowledgement.
base::Json acknowledgedCommand(const std::string& type, const base::Json& payload);

// One device process inside a namespace: a session of its own over a
// tailnet address, driven one JSON line at a time.
class InteractiveDevice {
 public:
  // `code` "-" authenticates as the device kept in `pairing` instead of
  // pairing.
  InteractiveDevice(const std::string& ns, const std::string& host, std::uint16_t port, const std::string& code,
                    const std::filesystem::path& pairing, const std::filesystem::path& log, bool lockState = false);

  // The first line: {"ok": true, "capabilities": [...]} or the failure.
  const base::Json& opened() const { return opened_; }
  base::Json exchange(const base::Json& line, std::chrono::seconds limit = std::chrono::seconds(60));
  void close();

 private:
  std::unique_ptr<ChildProcess> process_;
  base::Json opened_;
};

}  // namespace tandrel::testing
