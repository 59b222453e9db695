#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/device_handshake.h"

namespace tandrel::bench {

// The devices' pairings as the companion keeps them under `home` (made by
// companionCommand): each shared key in the file secret store, all devices
// in the paired list. Empty when they cannot be written.
std::vector<testing::PairedDeviceKeys> pairDevices(const std::filesystem::path& home, int count);

// The built companion on `display` inside the namespace `ns`, its XDG
// folders and secret store under `home` (made here, owner only), with no
// session bus and no system bus.
std::vector<std::string> companionCommand(const std::string& ns, const std::string& display,
                                          const std::filesystem::path& home);

// /proc/loadavg's three averages.
std::string loadAverage();

}  // namespace tandrel::bench
