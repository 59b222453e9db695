#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/user_defaults.h"
#include "network/local_tailnet_address.h"
#include "network/secret_store.h"

namespace tandrel::ui {

// The one machine every settings fixture shows: its name and port, its two
// tailnet addresses (one in 100.64.0.0/10, one in fd7a:115c:a1e0::/48),
// a fixed identity key and two paired devices, so every rendering shows
// the same fingerprints.
inline constexpr const char* kGalleryMachineName = "Studio Workstation";
inline constexpr std::uint16_t kGalleryPort = 59590;
std::vector<network::LocalTailnetAddress> galleryTailnetAddresses();

// Settings in memory holding the machine's configuration and its paired
// devices (paired days before `now`); writes are kept in memory.
std::shared_ptr<base::UserDefaults> makeGalleryDefaults(std::chrono::system_clock::time_point now);

// A secret store that holds the identity key and the devices' shared keys;
// writes and deletions succeed and change nothing.
std::shared_ptr<network::SecretStore> makeGallerySecretStore();

}  // namespace tandrel::ui
