/*
 * Works out which path to start again from the /proc exe link and hands it to a shell that
 * outlives the process. ownExecutable and relaunchTarget are consulted only when the caller passes
 * no executable; a path passed in is started as it stands. The shell polls with kill -0, so the
 * new program begins once the old pid has gone.
 */
#include "platform/process/relaunch_after_exit.h"

#include <unistd.h>

#include <string_view>

#include "platform/process/clean_spawn.h"
#include "platform/xdg/xdg_folders.h"

namespace tandrel::platform::process {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kInstallFolder = "tandrel-companion";

// The script's values all come in as positional parameters: $1 the pid to
// wait for, then the executable and its arguments.
constexpr const char* kWaitThenExecScript =
    "pid=$1; shift; while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done; exec \"$@\"";

}  // namespace

std::optional<std::filesystem::path> processExecutable(const std::filesystem::path& procFolder) {
  std::error_code error;
  std::string path = std::filesystem::read_symlink(procFolder / "exe", error).string();
  if (error || path.empty()) return std::nullopt;
  // "/opt/app (deleted)" becomes "/opt/app"; the size check leaves a bare suffix alone, so the
  // result is never empty.
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> ownExecutable() { return processExecutable("/proc/self"); }

std::filesystem::path relaunchTarget(const std::filesystem::path& executable, const std::filesystem::path& dataFolder) {
  const auto versions = dataFolder / kInstallFolder / "versions";
  // Compares path text only and follows no links: versions/1.2/bin/app gives 1.2/bin/app, and the
  // loop below drops 1.2 to end at current/bin/app.
  const auto relative = executable.lexically_normal().lexically_relative(versions.lexically_normal());
  // <version>/<path inside the version>, nothing climbing out.
  auto piece = relative.begin();
  // A leading ".." means the executable lies outside the versions folder, "." that it is the
  // folder itself.
  if (relative.empty() || piece == relative.end() || *piece == ".." || *piece == ".") return executable;
  std::filesystem::path inside;
  for (++piece; piece != relative.end(); ++piece) {
    if (*piece == "..") return executable;
    inside /= *piece;
  }
  if (inside.empty()) return executable;
  return dataFolder / kInstallFolder / "current" / inside;
}

bool relaunchAfterExit(const std::vector<std::string>& extraArguments, std::optional<std::filesystem::path> executable) {
  if (!executable) {
    const auto own = ownExecutable();
    if (!own) return false;
    executable = relaunchTarget(*own, xdg::userDataFolder());
  }
  CleanSpawnOptions options;
  options.executable = "/bin/sh";
  // The word "sh" fills $0, so the pid lands in $1; after the shift, "$@" is the executable and
  // its arguments.
  options.arguments = {"-c", kWaitThenExecScript, "sh", std::to_string(::getpid()), executable->string()};
  options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
  options.output = StandardStream::inherit;
  options.error = StandardStream::inherit;
  options.newSession = true;
  return spawnClean(options).started();
}

}  // namespace tandrel::platform::process
