/*
 * Keeps the app's login entry as one desktop file in the autostart folder and answers questions
 * about it from the disk. Registering escapes the executable path, writes a complete temporary
 * file and renames it over the entry; unregistering deletes the file. The status is read back from
 * the file on each call and not remembered, so edits made by the user or by desktop tools count at
 * once. The object holds just the entry's path and the executable, neither of which changes after
 * construction.
 */
#include "platform/autostart/system_companion_launch_at_login_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/autostart/desktop_entry_exec.h"
#include "platform/process/relaunch_after_exit.h"
#include "platform/xdg/xdg_folders.h"

namespace tandrel::platform::autostart {
namespace {

constexpr base::Logger kLog("launch-at-login");

using app::CompanionLaunchAtLoginError;

enum Status : std::int64_t { kDisabled = 0, kEnabled = 1, kNotFound = 3 };

// Takes the error number as an argument, so a caller can save errno before its cleanup overwrites
// it.
CompanionLaunchAtLoginError failure(const std::string& what, const std::filesystem::path& path, int error) {
  return {what + " " + path.string() + ": " + std::strerror(error)};
}

// A carriage return is dropped at the end, so the line "Hidden=true\r" of a file with CRLF endings
// still gives the value "true".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The defaults stand for absent keys: without Hidden or the autostart key the entry counts as
// enabled, and a missing Exec stays distinct from an empty one.
struct EntryKeys {
  std::optional<std::string> exec;
  bool hidden = false;
  bool autostartDisabled = false;
};

// The keys of the [Desktop Entry] group, which must come first; none for a
// file that is not a desktop entry.
std::optional<EntryKeys> readEntry(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  EntryKeys keys;
  bool inEntry = false;
  std::string line;
  while (std::getline(file, line)) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      // A second group ends the reading, so an Exec in a later action group cannot replace the
      // entry's own.
      if (inEntry) break;
      if (text != "[Desktop Entry]") return std::nullopt;
      inEntry = true;
      continue;
    }
    if (!inEntry) return std::nullopt;
    const auto equals = text.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = trimmed(std::string_view(text).substr(0, equals));
    const std::string value = trimmed(std::string_view(text).substr(equals + 1));
    if (key == "Exec") keys.exec = value;
    // The match is exact: "Hidden=True" does not hide the entry. When a key is repeated, the last
    // line wins.
    if (key == "Hidden") keys.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") keys.autostartDisabled = value == "false";
  }
  if (!inEntry) return std::nullopt;
  return keys;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a program passes. The regular-file test is needed
  // because folders usually have the execute bit as well.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program named without a folder is looked up in $PATH, as the session does.
bool programExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutableFile(program);
  const char* searchPath = std::getenv("PATH");
  std::stringstream folders(searchPath ? searchPath : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Empty parts of the search path, as in "/bin::/usr/bin", are skipped and not taken as the
    // current folder.
    if (!folder.empty() && isExecutableFile(std::filesystem::path(folder) / program)) return true;
  }
  return false;
}

// The value goes in as it is, so it must already have passed through desktopEntryExecValue().
std::string entryText(const std::string& execValue) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tandrel Companion\n"
         "Comment=Makes this desktop reachable from your own devices\n"
         "Exec=" +
         execValue +
         "\n"
         "Icon=com.quillfen.tandrel.companion\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

SystemCompanionLaunchAtLoginService::SystemCompanionLaunchAtLoginService(std::filesystem::path autostartFolder,
                                                                         std::string executable)
    : entryPath_(std::move(autostartFolder) / kAutostartEntryName), executable_(std::move(executable)) {}

std::filesystem::path SystemCompanionLaunchAtLoginService::standardAutostartFolder() {
  return xdg::userConfigFolder() / "autostart";
}

SystemCompanionLaunchAtLoginService SystemCompanionLaunchAtLoginService::forThisProcess() {
  // A per-user install names its `current` link, so login starts the newest
  // version after an update.
  const auto own = process::ownExecutable();
  // When the own executable is unknown the string stays empty; registerLoginItem() then refuses,
  // while status() and unregister() still work.
  return SystemCompanionLaunchAtLoginService(
      standardAutostartFolder(), own ? process::relaunchTarget(*own, xdg::userDataFolder()).string() : std::string());
}

std::int64_t SystemCompanionLaunchAtLoginService::status() const {
  auto keys = readEntry(entryPath_);
  // What counts is the file alone. It is not compared with executable_, so an entry naming another
  // existing program is reported as enabled.
  if (!keys || keys->hidden || keys->autostartDisabled || !keys->exec) return kDisabled;
  auto program = desktopEntryExecProgram(*keys->exec);
  if (!program) return kDisabled;
  return programExists(*program) ? kEnabled : kNotFound;
}

base::Expected<void, CompanionLaunchAtLoginError> SystemCompanionLaunchAtLoginService::registerLoginItem() {
  if (executable_.empty()) return base::unexpected(CompanionLaunchAtLoginError{"The app's own executable cannot be found."});
  // Checked before the disk is touched, so a path that cannot be written leaves an existing entry
  // as it was.
  auto execValue = desktopEntryExecValue(executable_);
  if (!execValue) {
    return base::unexpected(CompanionLaunchAtLoginError{
        "Tandrel Companion cannot open at login from a path holding \"%\", a backslash or a control character: " +
        base::printable(executable_)});
  }
  const auto folder = entryPath_.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::unexpected(failure("Cannot create the folder", folder, error.value()));

  // The temporary file lies in the target folder because rename() replaces a file atomically only
  // within one file system. mkostemp() writes the chosen name back into this string.
  std::string temporary = (folder / ".tandrel-autostart-XXXXXX").string();
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return base::unexpected(failure("Cannot write in", folder, errno));
  auto fail = [&](const char* what) {
    // unlink() may change errno, so the cause is saved first.
    const int saved = errno;
    ::unlink(temporary.c_str());
    return base::unexpected(failure(what, entryPath_, saved));
  };
  const std::string text = entryText(*execValue);
  // mkostemp() creates the file readable by its owner only.
  if (::fchmod(fd.get(), 0644) != 0) return fail("Cannot set the mode of");
  if (!base::writeAll(fd.get(), base::asBytes(text))) return fail("Cannot write");
  // The content must reach the disk before the rename, or a crash could leave the entry's name on
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("Cannot write");
  if (::rename(temporary.c_str(), entryPath_.c_str()) != 0) return fail("Cannot write");
  base::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. A failure here is not reported, since the new entry is
  // already in place.
  if (folderFd.valid()) ::fsync(folderFd.get());
  kLog.info("Opens at login through " + entryPath_.string());
  return {};
}

void SystemCompanionLaunchAtLoginService::unregister(UnregisterCompletion completion) {
  if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT) {
    completion(base::unexpected(failure("Cannot delete", entryPath_, errno)));
    return;
  }
  completion({});
}

void SystemCompanionLaunchAtLoginService::openSystemSettingsLoginItems() {
  static std::atomic<bool> logged{false};
  // The flag is shared by all instances, and the atomic exchange lets one of several concurrent
  // callers log.
  if (!logged.exchange(true)) kLog.info("The desktop has no login-items settings pane to open");
}

}  // namespace tandrel::platform::autostart
