#pragma once

#include <filesystem>

namespace tandrel::testing {

// A copy of the built app (a hard link where it can be) under
// `prefix`/bin/tandrel-companion-<pid>, with its bundle information beside
// it in `prefix`/share: copies that other tests run at the same time have
// another name, so none counts as a running copy of another test's. Returns
// the copy's path.
std::filesystem::path installPrivateCompanionCopy(const std::filesystem::path& built,
                                                  const std::filesystem::path& prefix);

}  // namespace tandrel::testing
