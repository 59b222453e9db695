#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tandrel::app {

inline constexpr std::string_view kDefaultBundleIdentifier = "com.quillfen.tandrel.companion";
inline constexpr std::string_view kBundleInfoFileName = "bundle-info.json";

// The app's bundle information, generated at build time into
// <prefix>/share/tandrel-companion/ beside <prefix>/bin/tandrel-companion;
// the build tree has the same layout, so every copy finds its own.
struct CompanionBundleInfo {
  std::filesystem::path prefix;  // the bundle path: the folder above bin/
  // The information dictionary (a JSON object): the identifier, the
  // version and the two update entries, as generated. None when the file
  // is missing or unreadable.
  std::optional<base::Json> information;

  // The identifier, or the default when there is none.
  std::string identifier() const;
  // A string entry; none when missing or not a string.
  std::optional<std::string> entry(std::string_view key) const;
  std::filesystem::path resourcesFolder() const { return prefix / "share" / "tandrel-companion"; }
  std::filesystem::path licensesFolder() const { return resourcesFolder() / "licenses"; }
  std::filesystem::path curtainKeeper() const { return prefix / "libexec" / "tandrel-companion" / "tandrel-curtain-keeper"; }

  // The information of the copy whose executable is `executable`
  // (<prefix>/bin/NAME).
  static CompanionBundleInfo forExecutable(const std::filesystem::path& executable);
};

}  // namespace tandrel::app
