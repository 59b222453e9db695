/*
 * Runs cmake's install step for the build tree through the shell and reports its success and
 * output.
 */
#include "support/scratch_install.h"

#include "support/test_environment.h"

namespace tandrel::testing {

ScratchInstall installBuildTree(const std::filesystem::path& prefix, const std::filesystem::path& destdir) {
  ScratchInstall result;
  // Placed before the command, the assignment applies to that cmake run alone.
  std::string command = destdir.empty() ? std::string() : "DESTDIR=" + shellQuoted(destdir.string()) + " ";
  command += shellQuoted(TANDREL_CMAKE_COMMAND) + " --install " + shellQuoted(TANDREL_BUILD_TREE) + " --prefix " +
             shellQuoted(prefix.string()) + " 2>&1";
  result.ok = runShell(command, &result.output) == 0;
  return result;
}

}  // namespace tandrel::testing
