/*
 * Handles no command: it returns nullopt whatever the arguments are.
 */
#include "app/companion_command_line_hook.h"

namespace tandrel::app {

std::optional<int> runCommandLineIfRequested(int, char**) { return std::nullopt; }

}  // namespace tandrel::app
