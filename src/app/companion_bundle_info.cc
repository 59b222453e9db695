/*
 * Finds the bundle information that belongs to an executable and reads string entries from it,
 * with a default identifier when none is usable.
 */
#include "app/companion_bundle_info.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.h"

namespace tandrel::app {

std::string CompanionBundleInfo::identifier() const {
  auto value = entry("CFBundleIdentifier");
  return value && !value->empty() ? *value : std::string(kDefaultBundleIdentifier);
}

std::optional<std::string> CompanionBundleInfo::entry(std::string_view key) const {
  if (!information) return std::nullopt;
  auto found = information->find(key);
  if (found == information->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

CompanionBundleInfo CompanionBundleInfo::forExecutable(const std::filesystem::path& executable) {
  CompanionBundleInfo info;
  // Drops the file name and then the bin folder: /opt/app/bin/tool gives /opt/app.
  info.prefix = executable.parent_path().parent_path();
  std::ifstream file(info.resourcesFolder() / kBundleInfoFileName);
  if (!file) return info;
  std::ostringstream text;
  text << file.rdbuf();
  auto json = base::parseJson(text.str());
  // Anything but an object is ignored, because entry() looks keys up in it.
  if (json && json->is_object()) info.information = std::move(*json);
  return info;
}

}  // namespace tandrel::app
