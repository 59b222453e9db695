#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::process {

// The executable of the process whose /proc folder is `procFolder`, as its
// exe link names it, without the " (deleted)" the link carries once an
// upgrade replaced the file. None when the link cannot be read.
std::optional<std::filesystem::path> processExecutable(const std::filesystem::path& procFolder);

// This process's executable: processExecutable of /proc/self.
std::optional<std::filesystem::path> ownExecutable();

// The executable a relaunch starts for `executable`: the same path, except
// for a per-user install (<dataFolder>/tandrel-companion/versions/<v>/...),
// where it is the same file below the `current` link, so that an update
// relaunches the version it switched to.
std::filesystem::path relaunchTarget(const std::filesystem::path& executable,
                                     const std::filesystem::path& dataFolder);

// Starts a shell that waits until this process has gone and then execs
// `executable` (default: relaunchTarget of ownExecutable) with
// `extraArguments`. Every value reaches the shell as a positional parameter,
// never inside its script. The shell leads a session of its own, reads
// /dev/null, keeps stdout and stderr, and inherits the environment and no
// other descriptor. True when the shell started. Touches no app state and
// logs nothing (the watchdog calls it while the main thread may hold the
// logger); safe from any thread. The caller ends its own process afterwards.
bool relaunchAfterExit(const std::vector<std::string>& extraArguments,
                       std::optional<std::filesystem::path> executable = std::nullopt);

}  // namespace tandrel::platform::process
