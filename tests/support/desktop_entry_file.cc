/*
 * Reads one group of a desktop entry file into a map, line by line, skipping blank lines, comments
 * and other groups.
 */
#include "support/desktop_entry_file.h"

#include <fstream>

namespace tandrel::testing {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::map<std::string, std::string> desktopEntryKeys(const std::filesystem::path& path) {
  std::map<std::string, std::string> keys;
  std::ifstream file(path);
  bool inEntry = false;
  for (std::string line; std::getline(file, line);) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      inEntry = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    // Splits at the first `=`, so `Exec=env A=1 app` keeps `env A=1 app` as its value; a repeated
    // key keeps its last value.
    if (inEntry && equals != std::string::npos) keys[trimmed(text.substr(0, equals))] = trimmed(text.substr(equals + 1));
  }
  return keys;
}

}  // namespace tandrel::testing
