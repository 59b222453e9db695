#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {

// The built app under a name of the test's own (a hard link, else a copy)
// in `prefix`/bin, with its bundle information, licence texts and curtain
// keeper beside it: copies other tests run at the same time have another
// name, so none counts as a running copy here. Returns the executable.
std::filesystem::path installPrivateAppCopy(const std::filesystem::path& built, const std::filesystem::path& prefix);

// Fresh private folders under `root` for the app's configuration, data,
// state, runtime files and secrets (owner only), and the environment
// entries that point the app at them, with an unreachable system bus.
std::vector<std::string> privateAppStateEnvironment(const std::filesystem::path& root);

}  // namespace tandrel::testing
