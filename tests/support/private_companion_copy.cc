#include "support/private_companion_copy.h"

#include <unistd.h>

#include <string>

namespace tandrel::testing {

std::filesystem::path installPrivateCompanionCopy(const std::filesystem::path& built,
                                                  const std::filesystem::path& prefix) {
  namespace fs = std::filesystem;
  const fs::path real = fs::canonical(built);
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/tandrel-companion");
  fs::copy_file(real.parent_path().parent_path() / "share/tandrel-companion/bundle-info.json",
                prefix / "share/tandrel-companion/bundle-info.json", fs::copy_options::overwrite_existing);
  const fs::path executable = prefix / "bin" / ("tandrel-companion-" + std::to_string(::getpid()));
  std::error_code linked;
  fs::create_hard_link(real, executable, linked);
  if (linked) fs::copy_file(real, executable);
  return executable;
}

}  // namespace tandrel::testing
