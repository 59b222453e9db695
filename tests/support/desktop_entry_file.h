#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tandrel::testing {

// The keys of a desktop entry's [Desktop Entry] group as written (values
// unescaped only of surrounding spaces); empty when the file is missing.
std::map<std::string, std::string> desktopEntryKeys(const std::filesystem::path& path);

}  // namespace tandrel::testing
