#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tandrel::platform {

// What a copy of the app looks for in the process table.
struct RunningCompanionProbe {
  std::filesystem::path procRoot = "/proc";
  pid_t ownPid = 0;
  uid_t ownUid = 0;
  std::filesystem::path ownExecutable;  // absolute; empty means unknown
  std::string bundleIdentifier;         // our own
  // The bundle identifier installed beside an executable; none when it has
  // none.
  std::function<std::optional<std::string>(const std::filesystem::path& executable)> bundleIdentifierOf;
};

// The probe for this process: /proc, its pid, real uid and /proc/self/exe.
RunningCompanionProbe currentProcessProbe(std::string bundleIdentifier,
                                          std::function<std::optional<std::string>(const std::filesystem::path&)>
                                              bundleIdentifierOf);

// True when another live process of the same user runs an executable of the
// same name whose bundle identifier is ours; false when none does; none when
// it cannot tell (no own executable, the process table unreadable).
std::optional<bool> detectRunningCompanion(const RunningCompanionProbe& probe);

}  // namespace tandrel::platform
