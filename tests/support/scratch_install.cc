#include "support/scratch_install.h"

#include <cstdlib>

#include "support/test_environment.h"

namespace tandrel::testing {
ScratchInstall installBuildTree(const std::filesystem::path& prefix, const std::filesystem::path& destdir) {
  const char* binary = std::getenv("TANDREL_BINARY_DIR");
  ScratchInstall result;
  if (binary == nullptr) {
    result.output = "TANDREL_BINARY_DIR is not set";
    return result;
  }
  std::string command = destdir.empty() ? std::string() : "DESTDIR=" + shellQuoted(destdir.string()) + " ";
  command += shellQuoted(TANDREL_CMAKE_COMMAND) + " --install " + shellQuoted(binary) + " --prefix " +
             shellQuoted(prefix.string()) + " 2>&1";
  result.ok = runShell(command, &result.output) == 0;
  return result;
}

}  // namespace tandrel::testing
