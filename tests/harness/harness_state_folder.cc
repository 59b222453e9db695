/*
 * Makes the harness's state folder and names the paths inside it. The path is made absolute and
 * normalised first, then missing parents are created, then the folder itself. The three returned
 * paths are only computed; nothing is created at them here.
 */
#include "harness/harness_state_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tandrel::testing {

base::Expected<HarnessStatePaths, std::string> prepareStateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(folder, error).lexically_normal();
  if (error) return base::unexpected("cannot use state folder " + folder.string() + ": " + error.message());
  // "state/" would otherwise have "state" itself made by create_directories,
  // with the umask's permissions instead of 0700.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  if (absolute.has_parent_path()) {
    std::filesystem::create_directories(absolute.parent_path(), error);
    if (error) return base::unexpected("cannot create " + absolute.parent_path().string() + ": " + error.message());
  }
  // EEXIST also comes back when a plain file has the name, so the is_directory check below decides
  // that case.
  if (::mkdir(absolute.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::unexpected("cannot create state folder " + absolute.string() + ": " + std::strerror(errno));
  }
  if (!std::filesystem::is_directory(absolute, error)) {
    return base::unexpected("state folder " + absolute.string() + " is not a folder");
  }
  return HarnessStatePaths{absolute / "secrets", absolute / "defaults.json", absolute / "Tandrel Transfers"};
}

}  // namespace tandrel::testing
