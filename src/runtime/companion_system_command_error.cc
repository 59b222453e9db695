/*
 * Turns a system command that did not happen into one line of text, built from the action's name
 * and, depending on the kind, the reason or the numeric status.
 */
#include "runtime/companion_system_command_error.h"

#include "base/json.h"

namespace tandrel::runtime {

std::string CompanionSystemCommandError::errorDescription() const {
  const std::string name(base::JsonCodec<protocol::CompanionSystemAction>::nameOf(action));
  switch (kind) {
    case Kind::unavailable:
      return "Action " + name + " unavailable: " + reason;
    case Kind::failed:
      return "The system rejected " + name + " (" + std::to_string(status) +
             "). Check polkit permissions and the user session.";
  }
  // Reached only if kind holds none of its named values.
  return {};
}

}  // namespace tandrel::runtime
