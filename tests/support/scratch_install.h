#pragma once

#include <filesystem>
#include <string>

namespace tandrel::testing {

// `cmake --install` of this build tree with `prefix`, staged under
// `destdir` when one is given (as a package build does): the files a user's
// install or a package gets. `output` holds what cmake printed.
struct ScratchInstall {
  bool ok = false;
  std::string output;
};
ScratchInstall installBuildTree(const std::filesystem::path& prefix, const std::filesystem::path& destdir = {});

}  // namespace tandrel::testing
