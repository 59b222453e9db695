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

// The services over this machine: the defaults file, getifaddrs, the X
// display's permissions, the autostart entry, the control socket, /proc and
// standard output. Nothing is built until a command asks for it.
CompanionMaintenanceServices makeSystemMaintenanceServices(CommandLineBundle bundle);

// The process entry's first step: with options, runs the command and gives
// its exit code; without, gives 0 when another copy answers on the control
// socket (it shows its menu instead), else none and the app starts.
std::optional<int> runCompanionCommandLine(int argc, const char* const* argv, CommandLineBundle bundle);

}  // namespace tandrel::app
