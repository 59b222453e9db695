#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/companion_control_replies.h"
#include "app/companion_control_request.h"
#include "app/companion_control_transport.h"
#include "base/expected.h"

namespace tandrel::app {

inline constexpr std::chrono::seconds kPairingQRDeadline{20};
inline constexpr std::chrono::milliseconds kPairingQRRetryStep{500};
inline constexpr std::chrono::seconds kControlExchangeTimeout{5};

// What runPairingQR asks of its process: the exchange with the running copy,
// the process probe, and its clock. All blocking.
struct PairingQRCommandDependencies {
  ControlRequestSending
      send;
  std::function<std::optional<bool>()> detectRunningCompanion;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
  std::filesystem::path executable;  // what starts the app, named in notRunning
};

struct CommandOutcome {
  CompanionCommandReply reply;
  int exitCode = 1;
};

// Asks the running copy for a pairing QR code, for up to 20 s while it is
// still starting or cannot be found; exit 0 only when it showed one.
CommandOutcome runPairingQR(const PairingQRCommandDependencies& dependencies);

// The notRunning message naming the executable.
std::string notRunningMessage(const std::filesystem::path& executable);

}  // namespace tandrel::app
