#pragma once

// What /proc says about another process the benchmark started: CPU time,
// context switches of every thread, resident memory and threads.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "support/test_environment.h"

namespace tandrel::bench {

struct ProcessFootprint {
  double cpuSeconds = 0;
  long long contextSwitches = 0;
  long long rssKiB = 0;
  long long anonKiB = 0;  // RssAnon: what the allocator holds, beside mapped files
  int threads = 0;

  double rssMB() const { return static_cast<double>(rssKiB) / 1024.0; }
  double anonMB() const { return static_cast<double>(anonKiB) / 1024.0; }
};

inline long long statusField(const std::string& text, const std::string& name) {
  const auto at = text.find(name + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + name.size() + 1);
}

// A text field of a status file ("Name:\tQThread"), without its tab.
inline std::string statusText(const std::string& text, const std::string& name) {
  const auto at = text.find(name + ":\t");
  if (at == std::string::npos) return {};
  const auto begin = at + name.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Zeroes when the process is gone.
inline ProcessFootprint processFootprint(pid_t pid) {
  ProcessFootprint result;
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  const std::string stat = testing::readFile(process / "stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return result;
  // Fields after the command's closing parenthesis: state is field 3,
  // utime 14 and stime 15.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  result.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string processStatus = testing::readFile(process / "status");
  result.rssKiB = statusField(processStatus, "VmRSS");
  result.anonKiB = statusField(processStatus, "RssAnon");
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
    const std::string status = testing::readFile(task.path() / "status");
    result.contextSwitches +=
        statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
    ++result.threads;
  }
  return result;
}

// How many threads of each name (their comm) the process runs.
inline std::map<std::string, int> threadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = testing::readFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++names[name];
  }
  return names;
}

}  // namespace tandrel::bench
