#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/companion_control_transport.h"

namespace tandrel::app {

// The bundle identifier, or the built-in one when empty.
std::string companionBundleIdentifier(std::string_view bundleIdentifier);

// The control port's name: the bundle identifier (the fallback one when
// empty) followed by ".control". Server and client compute it alike.
std::string companionControlPortName(std::string_view bundleIdentifier);

// Run before a copy started without options builds anything: when another
// copy answers a status request, asks it to bring its menu content forward,
// logs one line and gives exit code 0; none when no copy answers, so this
// one starts.
std::optional<int> deferToRunningCopy(const ControlRequestSending& send);

}  // namespace tandrel::app
