#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/companion_maintenance_command.h"

namespace tandrel::app {

// What the command line knows of its own build.
struct CommandLineBundle {
  std::string identifier;  // empty: the built-in one
  std::optional<std::string> version;
  // The bundle identifier installed beside another executable; none when
  // there is none.
  std::function<std::optional<std::string>(const std::filesystem::path& executable)> identifierBeside;
};

// The permission and login-item checks, from their own components.
struct CommandLinePlatformChecks {
  std::function<bool()> screenRecordingProbe;  // bounded, prints nothing
  std::function<bool()> screenRecordingGranted;
  std::function<bool()> accessibilityGranted;
  std::function<std::string()> launchAtLoginStatus;
  std::function<std::optional<std::string>()> enableLaunchAtLogin;
};

// The services over this machine: the defaults file, getifaddrs, the control
// socket, /proc and standard output. Nothing is built until a command asks.
CompanionMaintenanceServices makeSystemMaintenanceServices(CommandLineBundle bundle, CommandLinePlatformChecks checks);

}  // namespace tandrel::app
