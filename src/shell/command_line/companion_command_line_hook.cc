/*
 * Gathers what the process knows of its own build, identifier, version and a way to look beside
 * other executables, and hands it to the command line, whose answer it returns unchanged.
 */
#include "shell/command_line/companion_command_line_hook.h"

#include "app/companion_bundle_info.h"
#include "platform/process/relaunch_after_exit.h"
#include "shell/command_line/companion_command_line_services.h"

namespace tandrel::app {

std::optional<int> runCommandLineIfRequested(int argc, char** argv) {
  // An unknown executable path becomes an empty one, so the lookup still runs.
  auto own = CompanionBundleInfo::forExecutable(platform::process::ownExecutable().value_or(std::filesystem::path()));
  CommandLineBundle bundle;
  bundle.identifier = own.identifier();
  bundle.version = own.entry("CFBundleShortVersionString");
  // Another copy counts as ours only with our identifier installed beside it.
  bundle.identifierBeside = [](const std::filesystem::path& executable) {
    return CompanionBundleInfo::forExecutable(executable).entry("CFBundleIdentifier");
  };
  return runCompanionCommandLine(argc, argv, std::move(bundle));
}

}  // namespace tandrel::app
