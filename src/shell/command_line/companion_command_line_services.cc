/*
 * Connects the maintenance commands to the real machine through closures that share one bundle
 * record, one control socket sender and one running-copy check. The entry function parses the
 * arguments first: with no options it tries to hand over to a running copy, otherwise it builds
 * the services and lets the command run. The status and pairing sources are made inside their own
 * closures, so a command pays only for what it calls.
 */
#include "shell/command_line/companion_command_line_services.h"

#include <cstdio>
#include <thread>

#include "app/companion_maintenance_options.h"
#include "app/companion_second_copy.h"
#include "platform/autostart/system_companion_launch_at_login_service.h"
#include "platform/control/unix_control_socket.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/netif/system_tailnet_address_resolver.h"
#include "platform/process/relaunch_after_exit.h"
#include "platform/procnet/tcp_listen_table.h"
#include "platform/sysinfo/running_companion_probe.h"
#include "platform/x11_permission/x11_permission_backend.h"

namespace tandrel::app {
namespace {

using SendResult = base::Expected<std::string, CompanionControlSendFailure>;

// Writes by length, so the view needs no terminating zero, and flushes so that the text leaves the
// stream's buffer at once.
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Only a listener can be seen here: the other half of the answer (the
// service switched off) has no form on this desktop, so no listener leaves
// the key out.
// Exchanges over this user's control socket of the bundle.
ControlRequestSending controlSocketSender(const std::string& bundleIdentifier) {
  auto path = platform::controlSocketPath(companionControlPortName(bundleIdentifier));
  // The path is captured by value, so the sender stays usable after this function returns and can
  // be copied into several closures.
  return [path](CompanionControlRequest request, std::chrono::milliseconds timeout) -> SendResult {
    return platform::sendControlSocketRequest(path, static_cast<std::int32_t>(request), timeout);
  };
}

// Never gives false: the result is true or none.
std::optional<bool> screenSharingEnabled() {
  if (platform::vncServerListening()) return true;
  return std::nullopt;
}

}  // namespace

CompanionMaintenanceServices makeSystemMaintenanceServices(CommandLineBundle bundle) {
  // Shared because the closures below outlive this call and read the bundle when they run.
  auto shared = std::make_shared<CommandLineBundle>(std::move(bundle));
  auto send = controlSocketSender(shared->identifier);
  auto detect = [shared]() -> std::optional<bool> {
    return platform::detectRunningCompanion(
        platform::currentProcessProbe(companionBundleIdentifier(shared->identifier), shared->identifierBeside));
  };

  CompanionMaintenanceServices services;
  services.screenRecordingProbe = [] { return platform::x11::checkScreenCaptureAccess(); };
  services.statusSources = [shared, send, detect] {
    StatusCommandSources sources;
    sources.defaults = std::make_shared<platform::JsonFileUserDefaults>(platform::JsonFileUserDefaults::standardPath());
    sources.addresses = std::make_shared<platform::SystemTailnetAddressResolver>();
    // Status and registration share this one service object, which lives as long as either closure
    // does.
    auto login = std::make_shared<platform::autostart::SystemCompanionLaunchAtLoginService>(
        platform::autostart::SystemCompanionLaunchAtLoginService::forThisProcess());
    sources.launchAtLoginStatus = [login] { return launchAtLoginStatusText(launchAtLoginStatus(login->status())); };
    sources.enableLaunchAtLogin = [login]() -> std::optional<std::string> {
      // The result is turned round here: none means the login item was registered, a text says why
      // it was not.
      auto registered = login->registerLoginItem();
      if (registered) return std::nullopt;
      return registered.error().localizedDescription;
    };
    // This process's own view: the display it was started with, if any.
    auto permissions = platform::x11::makeX11PermissionBackendOpening(std::string(), nullptr);
    sources.screenRecordingGranted = [permissions] { return permissions->screenCaptureAccessGranted(); };
    sources.accessibilityGranted = [permissions] { return permissions->accessibilityTrusted(); };
    sources.version = shared->version;
    // Uses both ways of finding another copy, the socket exchange and the process check.
    sources.runningStatus = [send, detect] { return queryRunningStatus(send, detect); };
    sources.screenSharingEnabled = screenSharingEnabled;
    return sources;
  };
  services.pairingQR = [send, detect] {
    PairingQRCommandDependencies dependencies;
    dependencies.send = send;
    dependencies.detectRunningCompanion = detect;
    dependencies.sleep = [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); };
    dependencies.executable = platform::process::ownExecutable().value_or(std::filesystem::path());
    return dependencies;
  };
  services.writeOutput = [](std::string_view text) { writeTo(stdout, text); };
  services.writeError = [](std::string_view text) { writeTo(stderr, text); };
  return services;
}

std::optional<int> runCompanionCommandLine(int argc, const char* const* argv, CommandLineBundle bundle) {
  auto options = commandOptions(argc, argv);
  // The bundle is only read on this path; the move below happens only when there are options.
  if (options.empty()) return deferToRunningCopy(controlSocketSender(bundle.identifier));
  return CompanionMaintenanceCommand::runIfRequested(options, makeSystemMaintenanceServices(std::move(bundle)));
}

}  // namespace tandrel::app
