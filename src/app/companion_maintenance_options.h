#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion_control_replies.h"

namespace tandrel::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;

inline constexpr std::string_view kStatusOption = "--status";
inline constexpr std::string_view kEnableLaunchAtLoginOption = "--enable-launch-at-login";
inline constexpr std::string_view kPairingQROption = "--pairing-qr";
// Valid only as the one and only option.
inline constexpr std::string_view kScreenRecordingProbeOption = "--screen-recording-probe";

inline constexpr std::array<std::string_view, 3> kKnownOptions = {kStatusOption, kEnableLaunchAtLoginOption,
                                                                   kPairingQROption};

// The arguments after the first that begin with "--" and are not exactly
// "--", in order, duplicates kept.
std::vector<std::string> commandOptions(int argc, const char* const* argv);

// What a process started with these options does.
struct MaintenanceDecision {
  enum class Kind {
    startApp,              // no options
    screenRecordingProbe,  // exit 0 or 1, print nothing
    usageError,            // print `usage`, exit 64
    status,                // runStatus(enableLaunchAtLogin)
    pairingQR,             // runPairingQR
  };
  Kind kind = Kind::startApp;
  bool enableLaunchAtLogin = false;
  CompanionCommandReply usage;
};

MaintenanceDecision decideMaintenanceCommand(const std::vector<std::string>& options);

}  // namespace tandrel::app
