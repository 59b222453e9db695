/*
 * Finds processes by scanning /proc for an environment entry, and ends them by repeating that scan
 * between signals.
 */
#include "support/process_scan.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_environment.h"

namespace tandrel::testing {

std::vector<pid_t> processesWith(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    // Only all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment = readFile(item.path() / "environ");
    // Entries are separated by NUL; with one at the end too, "A=1" matches neither "A=12" nor
    // "BA=1".
    environment.push_back('\0');
    if (environment.find(std::string(1, '\0') + entry + '\0') != std::string::npos ||
        environment.rfind(entry + '\0', 0) == 0) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

void endProcessesWith(const std::string& entry) {
  for (int round = 0; round < 50; ++round) {
    auto left = processesWith(entry);
    if (left.empty()) return;
    // Rounds 0 to 29 ask politely for about 3 seconds, the last 20 kill.
    for (pid_t pid : left) ::kill(pid, round < 30 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tandrel::testing
