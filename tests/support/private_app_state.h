#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {

// Fresh private folders under `root` for the app's configuration, data,
// state, runtime files and secrets (owner only), and the environment
// entries that point the app at them, with an unreachable system bus.
std::vector<std::string> privateAppStateEnvironment(const std::filesystem::path& root);

}  // namespace tandrel::testing
