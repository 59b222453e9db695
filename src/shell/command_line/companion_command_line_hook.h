#pragma once

#include <optional>

namespace tandrel::app {

// Runs the command-line mode when the arguments ask for it and returns its
// exit status; none when the process is the app. Called first in main,
// before any Qt object, thread or X connection exists.
std::optional<int> runCommandLineIfRequested(int argc, char** argv);

}  // namespace tandrel::app
