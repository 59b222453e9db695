#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion_pairing_qr_command.h"
#include "app/companion_status_report.h"
#include "base/user_defaults.h"
#include "network/tailnet_address_resolving.h"

namespace tandrel::app {

// What the status command reads, each a fresh view built in this process.
struct StatusCommandSources {
  std::shared_ptr<base::UserDefaults> defaults;  // settings, paired devices, stream activity
  std::shared_ptr<network::TailnetAddressResolving> addresses;
  std::function<std::string()> launchAtLoginStatus;  // the login item's status text
  // Registers the login item; the failure's description, or none.
  std::function<std::optional<std::string>()> enableLaunchAtLogin;
  // A fresh permission monitor with both permissions required, refreshed once.
  std::function<bool()> screenRecordingGranted;
  std::function<bool()> accessibilityGranted;
  std::optional<std::string> version;
  std::function<std::optional<CompanionControlStatusReply>()> runningStatus;  // queryRunningStatus
  std::function<std::optional<bool>()> screenSharingEnabled;
};

// Registers the login item when asked and not yet enabled, then reads every
// value of the status in its order.
CompanionStatusReport gatherStatusReport(bool enableLaunchAtLogin, const StatusCommandSources& sources);

// The executable as a command-line tool. Each service is built only when the
// command needs it, so a process without options builds nothing.
struct CompanionMaintenanceServices {
  std::function<bool()> screenRecordingProbe;  // the permission check alone, bounded
  std::function<StatusCommandSources()> statusSources;
  std::function<PairingQRCommandDependencies()> pairingQR;
  std::function<void(std::string_view)> writeOutput;  // standard output
  std::function<void(std::string_view)> writeError;   // standard error
};

class CompanionMaintenanceCommand {
 public:
  // None when the process has no options (the app starts); otherwise the
  // command has run, printed its one answer, and this is its exit code.
  static std::optional<int> runIfRequested(const std::vector<std::string>& options,
                                           const CompanionMaintenanceServices& services);

  // Writes the bytes and a newline; the exit code to end with.
  static int finish(std::string_view json, int exitCode, const CompanionMaintenanceServices& services);

  static int runStatus(bool enableLaunchAtLogin, const CompanionMaintenanceServices& services);
};

}  // namespace tandrel::app
