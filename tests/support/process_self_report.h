#pragma once

// What a child process the tests start says about itself, and its reading:
// pid, parent, session, arguments, open descriptors and signal masks. Header
// only, so stand-in programs can use it without the test support library.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel::testing {

struct ProcessSelfReport {
  pid_t pid = -1;
  pid_t parent = -1;
  pid_t session = -1;
  std::vector<std::string> arguments;  // argv[1...]
  std::map<int, std::string> descriptors;  // fd -> link target
  std::string blockedSignals;  // SigBlk, hex
  std::string ignoredSignals;  // SigIgn, hex
  // The ignored signals among 1-31. glibc's posix_spawn leaves its own
  // internal real-time signals ignored in the child, so those are not ours.
  unsigned long long ignoredStandardSignals() const {
    return ignoredSignals.empty() ? 0 : std::stoull(ignoredSignals, nullptr, 16) & 0x7fffffffULL;
  }
  std::vector<std::string> extraLines;  // lines the program added itself
};

namespace self_report_detail {

inline std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

inline std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[i + 1] == 'n' ? '\n' : text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace self_report_detail

// The report of this process, as text. The descriptor used to list
// /proc/self/fd is left out.
inline std::string describeThisProcess(int argc, char** argv) {
  std::ostringstream report;
  report << "pid " << getpid() << "\nparent " << getppid() << "\nsession " << getsid(0) << "\n";
  for (int i = 1; i < argc; ++i) report << "argument " << self_report_detail::escape(argv[i]) << "\n";
  DIR* folder = opendir("/proc/self/fd");
  const int own = folder ? dirfd(folder) : -1;
  while (folder != nullptr) {
    dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    report << "fd " << fd << " " << (length > 0 ? target : "?") << "\n";
  }
  if (folder) closedir(folder);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) report << line << "\n";
  }
  return report.str();
}

inline ProcessSelfReport parseProcessSelfReport(const std::string& text) {
  ProcessSelfReport parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "pid") words >> parsed.pid;
    else if (word == "parent") words >> parsed.parent;
    else if (word == "session") words >> parsed.session;
    else if (word == "argument") parsed.arguments.push_back(self_report_detail::unescape(line.substr(9)));
    else if (word == "fd") {
      int fd = -1;
      std::string target;
      words >> fd >> target;
      parsed.descriptors[fd] = target;
    } else if (word == "SigBlk:") words >> parsed.blockedSignals;
    else if (word == "SigIgn:") words >> parsed.ignoredSignals;
    else parsed.extraLines.push_back(line);
  }
  return parsed;
}

}  // namespace tandrel::testing
