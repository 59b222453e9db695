#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {

// The built app under a name of the test's own, in `prefix`/bin with its
// bundle information, licence texts and curtain keeper beside it (a hard
// link, else a copy): copies that
// other tests run at the same time have other names, so they never count as
// the running copy. Returns the executable's path.
std::filesystem::path installPrivateCompanionCopy(const std::filesystem::path& built,
                                                  const std::filesystem::path& prefix);

// A fresh state for the app under `root`: its XDG folders (config, data,
// state, run) and the file secret store (secrets), as env assignments.
std::vector<std::string> freshCompanionStateEnvironment(const std::filesystem::path& root);

}  // namespace tandrel::testing
