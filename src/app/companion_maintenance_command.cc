/*
 * Runs the executable as a command-line tool: the options are turned into a decision, and the
 * matching branch builds just the services it needs. Status, pairing and usage answers go out as
 * JSON through finish, which also hands back the exit code. No value instead of an exit code tells
 * the caller to start the app.
 */
#include "app/companion_maintenance_command.h"

#include "app/companion_configuration_store.h"
#include "app/companion_maintenance_options.h"
#include "network/pairing_metadata_store.h"
#include "runtime/companion_stream_activity_store.h"

namespace tandrel::app {

CompanionStatusReport gatherStatusReport(bool enableLaunchAtLogin, const StatusCommandSources& sources) {
  CompanionStatusReport report;
  report.enableAsked = enableLaunchAtLogin;
  // The status is read first, so an item that is already enabled is not registered a second time.
  if (enableLaunchAtLogin && sources.launchAtLoginStatus() != kLaunchAtLoginEnabled) {
    report.registrationError = sources.enableLaunchAtLogin();
  }
  // Read again after a possible registration, so the report shows what the registration led to,
  // including when it failed.
  report.launchAtLogin = sources.launchAtLoginStatus();
  CompanionConfigurationStore configuration(sources.defaults);
  report.serviceEnabled = configuration.current().isListenerEnabled;
  report.port = configuration.current().listenPort;
  for (const auto& address : sources.addresses->localTailnetAddresses()) {
    report.tailnetAddresses.push_back(address.address);
  }
  report.screenRecordingGranted = sources.screenRecordingGranted();
  report.accessibilityGranted = sources.accessibilityGranted();
  const network::UserDefaultsPairingMetadataStore paired(sources.defaults, network::UnreadableList::onlyLog);
  // The count is of the entries the store could load from the same defaults that hold the
  // settings.
  report.pairedClientCount = static_cast<std::int64_t>(paired.load().size());
  report.version = sources.version;
  report.running = sources.runningStatus();
  report.lastStreamStartedAt = runtime::CompanionStreamActivityStore(sources.defaults).lastStreamStartedAt();
  report.screenSharingEnabled = sources.screenSharingEnabled();
  return report;
}

int CompanionMaintenanceCommand::finish(std::string_view json, int exitCode,
                                        const CompanionMaintenanceServices& services) {
  services.writeOutput(std::string(json) + "\n");
  return exitCode;
}

int CompanionMaintenanceCommand::runStatus(bool enableLaunchAtLogin, const CompanionMaintenanceServices& services) {
  auto report = gatherStatusReport(enableLaunchAtLogin, services.statusSources());
  auto json = report.json();
  // Without JSON there is nothing for standard output: the message goes to standard error and the
  // exit code is 1, whatever report.exitCode() would give.
  if (!json) {
    services.writeError("Could not encode Companion status.\n");
    return kExitFailure;
  }
  return finish(*json, report.exitCode(), services);
}

std::optional<int> CompanionMaintenanceCommand::runIfRequested(const std::vector<std::string>& options,
                                                               const CompanionMaintenanceServices& services) {
  auto decision = decideMaintenanceCommand(options);
  switch (decision.kind) {
    case MaintenanceDecision::Kind::startApp:
      return std::nullopt;
    case MaintenanceDecision::Kind::screenRecordingProbe:
      return services.screenRecordingProbe() ? kExitSuccess : kExitFailure;
    case MaintenanceDecision::Kind::usageError:
      // A usage error is answered as JSON on standard output too, so a calling program reads it
      // like any other reply; exit code 64 tells it apart.
      return finish(decision.usage.jsonData(), kExitUsage, services);
    case MaintenanceDecision::Kind::status:
      return runStatus(decision.enableLaunchAtLogin, services);
    case MaintenanceDecision::Kind::pairingQR: {
      auto outcome = runPairingQR(services.pairingQR());
      return finish(outcome.reply.jsonData(), outcome.exitCode, services);
    }
  }
  // Each kind returns inside the switch; this line serves a value outside the enumeration.
  return std::nullopt;
}

}  // namespace tandrel::app
