#include "ui_rig/program_windows.h"

#include <regex>
#include <sstream>

#include "support/test_environment.h"

namespace tandrel::testing {

std::vector<XWindow> programWindows(const std::string& display) {
  std::string tree;
  runShell("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null", &tree);
  std::vector<XWindow> windows;
  const std::regex line(
      R"re((0x[0-9a-f]+) "([^"]*)": \("tandrel-companion"[^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::istringstream lines(tree);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) {
      windows.push_back({m[1], m[2], QRect(std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4]))});
    }
  }
  return windows;
}

bool isViewable(const std::string& display, const std::string& id) {
  std::string info;
  runShell("DISPLAY=" + display + " xwininfo -id " + id + " 2>/dev/null", &info);
  return info.find("IsViewable") != std::string::npos;
}

}  // namespace tandrel::testing
