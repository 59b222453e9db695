/*
 * Picks the options out of the command line and decides what the process does with them. The
 * checks run from special to general: no options, the lone probe, unknown options, then status or
 * pairing, and the later ones rely on the earlier having returned.
 */
#include "app/companion_maintenance_options.h"

#include <algorithm>

namespace tandrel::app {
namespace {

bool isKnown(const std::string& option) {
  return std::find(kKnownOptions.begin(), kKnownOptions.end(), option) != kKnownOptions.end();
}

CompanionCommandReply unknownOption(std::string message) {
  return CompanionCommandReply::failure("unknownOption", std::move(message));
}

}  // namespace

std::vector<std::string> commandOptions(int argc, const char* const* argv) {
  std::vector<std::string> options;
  for (int i = 1; i < argc; ++i) {
    // A null entry is read as empty and so dropped, like other arguments without the two dashes.
    std::string_view argument = argv[i] ? argv[i] : "";
    if (argument.starts_with("--") && argument != "--") options.emplace_back(argument);
  }
  return options;
}

MaintenanceDecision decideMaintenanceCommand(const std::vector<std::string>& options) {
  using Kind = MaintenanceDecision::Kind;
  if (options.empty()) return {Kind::startApp, false, {}};
  // The probe option is not in kKnownOptions, so given twice or beside another option it ends as
  // unknown below.
  if (options.size() == 1 && options.front() == kScreenRecordingProbeOption) {
    return {Kind::screenRecordingProbe, false, {}};
  }
  auto unknown = std::find_if(options.begin(), options.end(), [](const auto& option) { return !isKnown(option); });
  if (unknown != options.end()) {
    return {Kind::usageError, false,
            unknownOption("Unknown option " + *unknown + ". Use --status, --enable-launch-at-login or --pairing-qr.")};
  }
  bool pairing = std::find(options.begin(), options.end(), kPairingQROption) != options.end();
  if (!pairing) {
    // Only the status and enable options can be left here, so enabling alone also yields a status
    // report.
    bool enable = std::find(options.begin(), options.end(), kEnableLaunchAtLoginOption) != options.end();
    return {Kind::status, enable, {}};
  }
  // Repeating --pairing-qr is accepted; adding --status is not.
  bool alone = std::all_of(options.begin(), options.end(), [](const auto& option) { return option == kPairingQROption; });
  if (!alone) return {Kind::usageError, false, unknownOption("--pairing-qr runs alone.")};
  return {Kind::pairingQR, false, {}};
}

}  // namespace tandrel::app
