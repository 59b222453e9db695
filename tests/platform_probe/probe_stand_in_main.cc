// Answers like the companion in probe mode, as TANDREL_PROBE_STAND_IN says:
// "grant" exits 0, "deny" 1, "abort" dies of a signal, "hang" never exits.
// Before that it reports to the file TANDREL_PROBE_REPORT: its pid, its
// arguments, its open descriptors with their targets, and its blocked
// signals.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* reportPath = std::getenv("TANDREL_PROBE_REPORT");
  if (reportPath != nullptr) {
    // Collected first: the report file is a descriptor of our own.
    std::ostringstream report;
    report << "pid " << getpid() << "\n";
    for (int i = 1; i < argc; ++i) report << "argument " << argv[i] << "\n";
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
    std::ofstream(reportPath) << report.str();
  }
  if (argc != 2 || std::strcmp(argv[1], "--screen-recording-probe") != 0) return 2;
  const char* mode = std::getenv("TANDREL_PROBE_STAND_IN");
  if (mode == nullptr) return 3;
  if (std::strcmp(mode, "grant") == 0) return 0;
  if (std::strcmp(mode, "deny") == 0) return 1;
  if (std::strcmp(mode, "abort") == 0) std::abort();
  if (std::strcmp(mode, "hang") == 0) {
    for (;;) pause();
  }
  return 4;
}
