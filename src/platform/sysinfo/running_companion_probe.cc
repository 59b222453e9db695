/*
 * Walks the numbered folders of a process table and looks for a second copy of the app by user,
 * executable name and bundle identifier. currentProcessProbe collects what is known about this
 * process, and detectRunningCompanion works from that probe alone. The identifier lookup comes
 * last, so it runs only for processes that passed the other checks. A process whose files cannot
 * be read, perhaps because it has just ended, is skipped and does not spoil the answer.
 */
#include "platform/sysinfo/running_companion_probe.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/process/relaunch_after_exit.h"

namespace tandrel::platform {
namespace {

std::optional<pid_t> pidFromName(const std::string& name) {
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a number: "123" gives 123, while "12a" stops early and "self" does not
  // parse.
  if (error != std::errc() || end != name.data() + name.size() || pid < 1) return std::nullopt;
  return pid;
}

// The real uid and whether the process is a zombie, from its status file.
struct ProcessStatus {
  uid_t uid = 0;
  bool zombie = false;
};

std::optional<ProcessStatus> readStatus(const std::filesystem::path& folder) {
  std::ifstream in(folder / "status");
  if (!in) return std::nullopt;
  ProcessStatus status;
  bool haveUid = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) {
      auto state = line.find_first_not_of(" \t", 6);
      // 'X' marks a dead process and is treated like a zombie.
      status.zombie = state != std::string::npos && (line[state] == 'Z' || line[state] == 'X');
    } else if (line.starts_with("Uid:")) {
      auto first = line.find_first_not_of(" \t", 4);
      if (first == std::string::npos) return std::nullopt;
      // The line lists several ids with the real one first; parsing stops at the blank after it.
      auto [end, error] = std::from_chars(line.data() + first, line.data() + line.size(), status.uid);
      if (error != std::errc()) return std::nullopt;
      haveUid = true;
    }
  }
  // Without this the default uid 0 would pass for root.
  if (!haveUid) return std::nullopt;
  return status;
}

}  // namespace

RunningCompanionProbe currentProcessProbe(
    std::string bundleIdentifier,
    std::function<std::optional<std::string>(const std::filesystem::path&)> bundleIdentifierOf) {
  RunningCompanionProbe probe;
  probe.ownPid = ::getpid();
  probe.ownUid = ::getuid();
  // An empty path here later makes detectRunningCompanion answer none.
  probe.ownExecutable = process::ownExecutable().value_or(std::filesystem::path());
  probe.bundleIdentifier = std::move(bundleIdentifier);
  probe.bundleIdentifierOf = std::move(bundleIdentifierOf);
  return probe;
}

std::optional<bool> detectRunningCompanion(const RunningCompanionProbe& probe) {
  if (probe.ownExecutable.empty() || !probe.bundleIdentifierOf) return std::nullopt;
  const auto ownName = probe.ownExecutable.filename();
  std::error_code error;
  std::filesystem::directory_iterator entries(probe.procRoot, error);
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    auto pid = pidFromName(entry.path().filename().native());
    if (!pid || *pid == probe.ownPid) continue;
    auto status = readStatus(entry.path());
    if (!status || status->uid != probe.ownUid || status->zombie) continue;
    auto executable = process::processExecutable(entry.path());
    if (!executable || executable->filename() != ownName) continue;
    // An executable without an identifier gives none, which never equals a string.
    if (probe.bundleIdentifierOf(*executable) == probe.bundleIdentifier) return true;
  }
  return false;
}

}  // namespace tandrel::platform
