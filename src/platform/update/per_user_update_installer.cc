/*
 * Installs an update beside the running version and then switches to it by replacing one link.
 * perUserInstallRoot tells whether a copy lives in this layout, createDownloadFile provides the
 * file for the archive, and install unpacks that archive into its own version folder. The
 * `current` link is not touched until the new folder is complete, checked and synced, so a failure
 * before the rename leaves the link on the old version. Old versions are deleted only after the
 * switch is on disk.
 */
#include "platform/update/per_user_update_installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/companion_update_release.h"
#include "platform/linuxfs/open_beneath.h"
#include "platform/update/ustar_unpacker.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionsFolder = "versions";
constexpr std::string_view kCurrentLink = "current";

base::Unexpected<app::CompanionUpdateError> installError(std::string message) {
  return base::unexpected(app::CompanionUpdateError{std::move(message)});
}

base::Unexpected<app::CompanionUpdateError> systemFailure(const char* what, int code) {
  return installError(std::string(what) + ": " + std::strerror(code));
}

// The version the `current` link names, or empty.
std::string currentVersion(int rootFd) {
  char target[256];
  const ssize_t length = ::readlinkat(rootFd, std::string(kCurrentLink).c_str(), target, sizeof target - 1);
  // readlinkat adds no terminator, so the returned length marks the end of the text.
  if (length <= 0) return {};
  const std::string_view text(target, static_cast<std::size_t>(length));
  const std::string prefix = std::string(kVersionsFolder) + "/";
  // A target of "versions/1.4.2" yields "1.4.2"; a link that points elsewhere counts as no
  // version.
  if (text.substr(0, prefix.size()) != prefix) return {};
  return std::string(text.substr(prefix.size()));
}

// For clean-up only, where a failure must not hide the error being reported or undo a finished
// install.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

std::optional<fs::path> perUserInstallRoot(const fs::path& executable, const fs::path& dataHome) {
  std::error_code error;
  // Both paths are resolved first, so a start through `current` is seen as the version folder
  // behind it. The relative path must then read like versions/1.4.2/bin/tandrel-companion, which
  // the steps below check part by part.
  const fs::path root = fs::canonical(dataHome / kPerUserInstallFolder, error);
  if (error) return std::nullopt;
  const fs::path resolved = fs::canonical(executable, error);
  if (error) return std::nullopt;
  const fs::path relative = resolved.lexically_relative(root);
  auto part = relative.begin();
  if (part == relative.end() || *part != kVersionsFolder) return std::nullopt;
  // Comparing a version with itself serves as a syntax check: a malformed one gives no result.
  if (++part == relative.end() || !app::compareUpdateVersions(part->string(), part->string())) return std::nullopt;
  // Something must follow the version; the folder itself is not an executable.
  if (++part == relative.end()) return std::nullopt;
  return root;
}

PerUserUpdateInstaller::PerUserUpdateInstaller(fs::path root, fs::path stateFolder)
    : root_(std::move(root)), stateFolder_(std::move(stateFolder)) {}

base::Expected<base::UniqueFd, app::CompanionUpdateError> PerUserUpdateInstaller::createDownloadFile() {
  std::error_code error;
  fs::create_directories(stateFolder_, error);
  if (error) return installError("The state folder cannot be made: " + error.message());
  // Unnamed, so an interrupted download leaves nothing behind.
  base::UniqueFd file(::open(stateFolder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.valid()) return file;
  // These two codes mean that the file system or the kernel has no unnamed files, and only then is
  // a named one tried.
  if (errno != EOPNOTSUPP && errno != EISDIR) return systemFailure("The download file cannot be made", errno);
  std::string pattern = (stateFolder_ / "update-XXXXXX").string();
  // mkostemp writes the real name into `pattern`. The name is removed right after, so this file
  // also vanishes when its descriptor closes.
  file = base::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file.valid()) return systemFailure("The download file cannot be made", errno);
  ::unlink(pattern.c_str());
  return file;
}

base::Expected<void, app::CompanionUpdateError> PerUserUpdateInstaller::install(const std::string& version,
                                                                               int archiveFd) {
  // A dotted decimal version is a safe folder name.
  if (!app::compareUpdateVersions(version, version)) return installError("The release’s version is malformed.");
  base::UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!root.valid()) return systemFailure("The install folder cannot be opened", errno);
  const std::string versionsName(kVersionsFolder);
  // An existing folder is the normal case after the first install; the open below makes sure it is
  // a folder.
  if (::mkdirat(root.get(), versionsName.c_str(), 0755) != 0 && errno != EEXIST) {
    return systemFailure("The versions folder cannot be made", errno);
  }
  base::UniqueFd versions(openBeneath(root.get(), versionsName.c_str(), O_RDONLY | O_DIRECTORY));
  if (!versions.valid()) return systemFailure("The versions folder cannot be opened", errno);
  // Must be read before the switch, since the clean-up at the end needs to know which version to
  // keep.
  const std::string previous = currentVersion(root.get());
  // The next step deletes the folder of `version`, which must not be the one `current` points to.
  if (previous == version) return installError("This version is already installed.");

  // A folder left by an interrupted install is replaced.
  const fs::path folderPath = root_ / kVersionsFolder / version;
  removeQuietly(folderPath);
  if (::mkdirat(versions.get(), version.c_str(), 0755) != 0) {
    return systemFailure("The version folder cannot be made", errno);
  }
  base::UniqueFd folder(openBeneath(versions.get(), version.c_str(), O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) {
    // Saved first, because the removal can overwrite errno.
    const int code = errno;
    removeQuietly(folderPath);
    return systemFailure("The version folder cannot be opened", code);
  }
  if (auto unpacked = unpackUstar(archiveFd, folder.get()); !unpacked) {
    removeQuietly(folderPath);
    return installError(unpacked.error().message);
  }
  // O_PATH is enough for fstat and needs no read permission on the file.
  base::UniqueFd executable(openBeneath(folder.get(), std::string(kPerUserExecutable).c_str(), O_PATH));
  struct stat status {};
  // Without a regular file that its owner can execute, the switch would lead to a version that
  // cannot start.
  if (!executable.valid() || ::fstat(executable.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !(status.st_mode & S_IXUSR)) {
    removeQuietly(folderPath);
    return installError("The archive holds no companion executable.");
  }
  // The version folder's name must reach the disk before the link does, or a crash could leave
  // `current` pointing at nothing.
  if (::fsync(versions.get()) != 0) return systemFailure("The versions folder cannot be synced", errno);

  // The switch: a new link renamed over `current` in one step.
  const std::string staged = "." + std::string(kCurrentLink) + ".new-" + std::to_string(::getpid());
  ::unlinkat(root.get(), staged.c_str(), 0);
  // The target is relative, for example "versions/1.5.0", the form currentVersion reads back.
  const std::string target = versionsName + "/" + version;
  // symlinkat does not replace an existing name, so the link is made under a staged name and any
  // leftover of that name is removed beforehand.
  if (::symlinkat(target.c_str(), root.get(), staged.c_str()) != 0) {
    return systemFailure("The new version cannot be linked", errno);
  }
  if (::renameat(root.get(), staged.c_str(), root.get(), std::string(kCurrentLink).c_str()) != 0) {
    const int code = errno;
    ::unlinkat(root.get(), staged.c_str(), 0);
    return systemFailure("The new version cannot be switched to", code);
  }
  // Makes the switch durable before the versions it replaces are deleted below.
  if (::fsync(root.get()) != 0) return systemFailure("The install folder cannot be synced", errno);

  // Keep the new and the previous version only.
  std::error_code error;
  // After going from 1.4.2 to 1.5.0, a remaining 1.4.1 is deleted. If the folder cannot be listed,
  // the loop does not run and the install still succeeds.
  for (const auto& entry : fs::directory_iterator(root_ / kVersionsFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != version && name != previous) removeQuietly(entry.path());
  }
  return {};
}

}  // namespace tandrel::platform
