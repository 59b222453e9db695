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

}  // namespace tandrel::app
