#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/companion_update_services.h"

namespace tandrel::platform {

// The folder of the per-user install below the user's data folder:
// versions/<version>/ side by side, `current` a relative link to one.
inline constexpr std::string_view kPerUserInstallFolder = "tandrel-companion";
// The executable inside a version folder.
inline constexpr std::string_view kPerUserExecutable = "bin/tandrel-companion";

// The install root when `executable` (resolved) lies in a version folder of
// the per-user install below `dataHome`; nothing for a package or a build
// tree, which are never updated in place.
std::optional<std::filesystem::path> perUserInstallRoot(const std::filesystem::path& executable,
                                                        const std::filesystem::path& dataHome);

// Installs verified archives into the per-user layout.
class PerUserUpdateInstaller final : public app::CompanionUpdateInstalling {
 public:
  // `stateFolder` holds the download while it is checked.
  PerUserUpdateInstaller(std::filesystem::path root, std::filesystem::path stateFolder);

  base::Expected<base::UniqueFd, app::CompanionUpdateError> createDownloadFile() override;
  base::Expected<void, app::CompanionUpdateError> install(const std::string& version, int archiveFd) override;

 private:
  std::filesystem::path root_;
  std::filesystem::path stateFolder_;
};

}  // namespace tandrel::platform
