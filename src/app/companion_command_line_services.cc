/*
 * Builds the services of the maintenance commands over the control socket, the process probe, the
 * defaults file and the standard streams. The bundle sits behind a shared pointer held by the
 * closures, so it outlives the call that made them. The send and detect closures go into both the
 * status sources and the pairing dependencies, so both commands reach the running app in the same
 * way.
 */
#include "app/companion_command_line_services.h"

#include <cstdio>
#include <thread>

#include "app/companion_second_copy.h"
#include "platform/control/unix_control_socket.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/netif/system_tailnet_address_resolver.h"
#include "platform/sysinfo/running_companion_probe.h"
#include "platform/sysinfo/screen_sharing_port.h"

namespace tandrel::app {
namespace {

using SendResult = base::Expected<std::string, CompanionControlSendFailure>;

void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushed on each call, so output and error text keep their order when both streams go to one
  // terminal.
  std::fflush(stream);
}

}  // namespace

CompanionMaintenanceServices makeSystemMaintenanceServices(CommandLineBundle bundle, CommandLinePlatformChecks checks) {
  auto shared = std::make_shared<CommandLineBundle>(std::move(bundle));
  auto send = [shared](CompanionControlRequest request, std::chrono::milliseconds timeout) -> SendResult {
    auto path = platform::controlSocketPath(companionControlPortName(shared->identifier));
    // Without a socket path there is nothing to send to, so callers get the same failure type as
    // from a send.
    if (!path) return base::unexpected(CompanionControlSendFailure::portNotFound);
    return platform::sendControlSocketRequest(*path, static_cast<std::int32_t>(request), timeout);
  };
  auto detect = [shared]() -> std::optional<bool> {
    return platform::detectRunningCompanion(
        platform::currentProcessProbe(companionBundleIdentifier(shared->identifier), shared->identifierBeside));
  };

  CompanionMaintenanceServices services;
  services.screenRecordingProbe = checks.screenRecordingProbe;
  // checks is captured by value, since the closure runs after this function has returned.
  services.statusSources = [shared, checks, send, detect] {
    StatusCommandSources sources;
    sources.defaults = std::make_shared<platform::JsonFileUserDefaults>(platform::JsonFileUserDefaults::standardPath());
    sources.addresses = std::make_shared<platform::SystemTailnetAddressResolver>();
    sources.launchAtLoginStatus = checks.launchAtLoginStatus;
    sources.enableLaunchAtLogin = checks.enableLaunchAtLogin;
    sources.screenRecordingGranted = checks.screenRecordingGranted;
    sources.accessibilityGranted = checks.accessibilityGranted;
    sources.version = shared->version;
    // Another closure, so the running app is queried when the status is asked for and not while
    // the sources are put together.
    sources.runningStatus = [send, detect] { return queryRunningStatus(send, detect); };
    sources.screenSharingEnabled = [] { return platform::isListeningOnScreenSharingPort(); };
    return sources;
  };
  services.pairingQR = [send, detect] {
    PairingQRCommandDependencies dependencies;
    dependencies.send = send;
    dependencies.detectRunningCompanion = detect;
    dependencies.sleep = [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); };
    std::error_code error;
    // The overload with an error code does not throw; if the link cannot be read, the executable
    // path is empty.
    dependencies.executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return dependencies;
  };
  services.writeOutput = [](std::string_view text) { writeTo(stdout, text); };
  services.writeError = [](std::string_view text) { writeTo(stderr, text); };
  return services;
}

}  // namespace tandrel::app
