#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tandrel::testing {

// One figure, in KiB, of this process's memory as the kernel reports it:
// `field` of /proc/self/status ("RssAnon") or /proc/self/smaps_rollup
// ("Anonymous", "AnonHugePages"). -1 when the file has no such line.
inline long ownMemoryKiB(const char* file, std::string_view field) {
  std::ifstream figures(file);
  for (std::string line; std::getline(figures, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

}  // namespace tandrel::testing
