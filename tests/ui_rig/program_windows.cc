/*
 * Learns about a program's X windows by running xwininfo and xprop and parsing what they print.
 * programWindows supplies the ids that the other two functions take. Exit codes are not looked at:
 * output that does not parse gives an empty list, a null image or false.
 */
#include "ui_rig/program_windows.h"

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>

#include "support/test_environment.h"

namespace tandrel::testing {

std::vector<XWindow> programWindows(const std::string& display, const std::string& instance) {
  std::string tree;
  runShell("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null", &tree);
  std::vector<XWindow> windows;
  // `0x1400007 "Settings": ("tandrel-companion" "Tandrel Companion")  400x300+0+0  +120+80` gives
  // a 400x300 rect at (120, 80): the last pair is the place on the root, the pair before it is
  // skipped. A window without a name has no quoted title and does not match.
  const std::regex line(R"re((0x[0-9a-f]+) "([^"]*)": \(")re" + instance +
                        R"re("[^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::istringstream lines(tree);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) {
      windows.push_back({m[1], m[2], QRect(std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4]))});
    }
  }
  return windows;
}

QImage publishedWindowIcon(const std::string& display, const std::string& id, int side) {
  std::string text;
  // A format of our own: every value as a number, without xprop's ASCII art.
  runShell("DISPLAY=" + display + " xprop -id " + id + " -notype -f _NET_WM_ICON 32c ' $0+' _NET_WM_ICON 2>/dev/null",
           &text);
  std::vector<std::uint32_t> values;
  const std::regex number(R"(\d+)");
  // Numbers are read from the first space on, past the property's name; without a space the search
  // starts at the end and finds none.
  const auto start = text.find(' ');
  for (std::sregex_iterator it(text.begin() + static_cast<long>(std::min(start, text.size())), text.end(), number), end;
       it != end; ++it) {
    values.push_back(static_cast<std::uint32_t>(std::stoul(it->str())));
  }
  // Icons follow each other: width, height, then width × height ARGB values.
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const std::size_t width = values[at];
    const std::size_t height = values[at + 1];
    const std::size_t pixels = width * height;
    // A size of zero or pixels beyond the end of the list end the walk. Otherwise a 16x16 icon at
    // 0 takes 2 + 256 values and the next starts at 258.
    if (pixels == 0 || at + 2 + pixels > values.size()) break;
    if (width == static_cast<std::size_t>(side) && height == static_cast<std::size_t>(side)) {
      QImage image(side, side, QImage::Format_ARGB32);
      for (std::size_t i = 0; i < pixels; ++i) {
        image.setPixel(static_cast<int>(i % width), static_cast<int>(i / width), values[at + 2 + i]);
      }
      return image;
    }
    at += 2 + pixels;
  }
  return {};
}

bool isViewable(const std::string& display, const std::string& id) {
  std::string info;
  runShell("DISPLAY=" + display + " xwininfo -id " + id + " 2>/dev/null", &info);
  // The other map states, IsUnMapped and IsUnviewable, do not contain this word.
  return info.find("IsViewable") != std::string::npos;
}

}  // namespace tandrel::testing
