/*
 * Gives access to a folder tree through one held descriptor of its root. openBeneathTransferFolder
 * opens that root and hands it to a BeneathFolder, whose methods resolve relative paths with
 * openBeneath and then act on the last name through calls relative to the parent's descriptor.
 * openFile returns a BeneathFile with a descriptor of its own, so reads and writes no longer
 * depend on the path or on the folder object. System call failures travel as errno values with
 * their text, while removal is best effort and reports nothing.
 */
#include "platform/linuxfs/beneath_transfer_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/folder_names.h"
#include "base/unique_fd.h"
#include "platform/linuxfs/open_beneath.h"

namespace tandrel::platform {
namespace {

using files::EntryAttributes;
using files::EntryKind;
using files::FileResult;
using files::FileSystemError;
using files::NamedEntry;
using files::TransferFile;
using files::TransferFolder;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

FileSystemError errorFromErrno(int code) { return {code, std::strerror(code)}; }
base::Unexpected<FileSystemError> failure(int code) { return base::unexpected(errorFromErrno(code)); }

// Links show up as links only because callers fill `status` without following them. Types not
// tested here, such as FIFOs and sockets, keep the kind a new EntryAttributes starts with.
EntryAttributes attributesOf(const struct stat& status) {
  EntryAttributes attributes;
  if (S_ISREG(status.st_mode)) {
    attributes.kind = EntryKind::file;
  } else if (S_ISDIR(status.st_mode)) {
    attributes.kind = EntryKind::directory;
  } else if (S_ISLNK(status.st_mode)) {
    attributes.kind = EntryKind::symbolicLink;
  }
  attributes.byteCount = status.st_size;
  attributes.modifiedAt = base::Date(std::chrono::duration_cast<base::Date::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  return attributes;
}

// "a/b/c" as its folder "a/b" ("." for none) and its name "c".
std::pair<std::string, std::string> splitParent(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The root is the empty path to callers, but openat2 refuses an empty name with ENOENT, so it is
// spelled "." here.
std::string beneathPath(const std::string& path) { return path.empty() ? "." : path; }

class BeneathFile final : public TransferFile {
 public:
  explicit BeneathFile(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Repeats pread until `out` is full or the file ends, so a short count means end of file, not an
  // interrupted read. With 10 bytes asked and 7 left, the first pass adds 7, the second gets 0,
  // and 7 is returned. An error drops the count gathered so far.
  FileResult<std::size_t> readAt(std::int64_t offset, std::span<std::uint8_t> out) override {
    std::size_t total = 0;
    while (total < out.size()) {
      const ssize_t count = ::pread(fd_.get(), out.data() + total, out.size() - total,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(total)));
      if (count < 0) {
        if (errno == EINTR) continue;
        return failure(errno);
      }
      if (count == 0) break;
      total += static_cast<std::size_t>(count);
    }
    return total;
  }

  // Success means the whole of `data` was accepted, since short writes continue from `total`.
  // After a failure a leading part may already be in the file. Nothing is durable until syncData
  // succeeds.
  FileResult<void> writeAt(std::int64_t offset, base::ByteView data) override {
    std::size_t total = 0;
    while (total < data.size()) {
      const ssize_t count = ::pwrite(fd_.get(), data.data() + total, data.size() - total,
                                     static_cast<off_t>(offset + static_cast<std::int64_t>(total)));
      if (count < 0) {
        if (errno == EINTR) continue;
        return failure(errno);
      }
      total += static_cast<std::size_t>(count);
    }
    // The disk starts on these pages now, while the caller does other work
    // before its sync; the sync then waits for less.
    ::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
    return {};
  }

  FileResult<std::int64_t> byteCount() override {
    struct stat status{};
    if (::fstat(fd_.get(), &status) != 0) return failure(errno);
    return static_cast<std::int64_t>(status.st_size);
  }

  FileResult<void> truncate(std::int64_t length) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return failure(errno);
    return {};
  }

  // Covers the contents and the size needed to read them back. The file's name is an entry of its
  // folder and needs syncFolder as well.
  FileResult<void> syncData() override {
    if (::fdatasync(fd_.get()) != 0) return failure(errno);
    return {};
  }

  // Only advice to the kernel, so the result is ignored. Pages not yet written out are not
  // dropped, which makes this useful after a sync. A length of 0 means up to the end of the file.
  void releaseCached(std::int64_t offset, std::int64_t length) override {
    ::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  }

  // Uses the change time rather than the modification time: the latter can be set back by a
  // program, while the kernel moves the former on each change. It is folded into nanoseconds, so 2
  // s and 5 ns become 2,000,000,005.
  FileResult<files::FileStamp> stamp() override {
    struct stat status{};
    if (::fstat(fd_.get(), &status) != 0) return failure(errno);
    return files::FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                            static_cast<std::int64_t>(status.st_size),
                            static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
  }

 private:
  base::UniqueFd fd_;
};

// Both numbers are needed, as an inode number is unique only within its device.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identityOf(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FolderIdentity{status.st_dev, status.st_ino};
}

// Deletes `name` inside the open folder `parent`, a folder with everything
// below it; links are removed, never followed. One descriptor at a time
// whatever the depth: the walk goes back up through "..", checked against
// the folder it came from, so a folder moved meanwhile ends the walk
// instead of leading it elsewhere.
void removeEntryAt(int parent, const std::string& name) {
  // One step of the walk. `pending` holds the names still to be removed in this folder, taken from
  // the back.
  struct Level {
    std::string name;            // of this folder, inside the level above
    FolderIdentity identity;     // of this folder
    std::vector<std::string> pending;
  };
  auto rootIdentity = identityOf(parent);
  if (!rootIdentity) return;
  // A duplicate, because `current` is replaced and closed as the walk moves, while `parent` stays
  // the caller's.
  base::UniqueFd current(::dup(parent));
  if (!current.valid()) return;
  std::vector<Level> levels;
  // The starting level stands for `parent` itself and has `name` as its single entry, so `parent`
  // is never removed. For "a" holding "x" and "b", with "y" in "b": "a" is entered, then "b", "y"
  // is unlinked, the walk goes up and removes "b", unlinks "x", goes up and removes "a", and ends
  // at the starting level.
  levels.push_back({"", *rootIdentity, {name}});
  while (true) {
    Level& level = levels.back();
    if (level.pending.empty()) {
      if (levels.size() == 1) return;
      // Plain openat, since openBeneath would refuse to climb out of the folder it starts from.
      base::UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Copied before the pop, which destroys the level that `level` refers to.
      const std::string finished = level.name;
      levels.pop_back();
      // After the pop, the last level is the folder ".." must lead to. A failed fstat gives no
      // identity, which compares unequal and also ends the walk.
      if (!up.valid() || identityOf(up.get()) != levels.back().identity) return;
      current = std::move(up);
      ::unlinkat(current.get(), finished.c_str(), AT_REMOVEDIR);
      continue;
    }
    const std::string child = std::move(level.pending.back());
    level.pending.pop_back();
    struct stat status{};
    // Without following links, so a link to a folder is seen as a link and unlinked below, leaving
    // its target alone. An entry that is already gone is skipped.
    if (::fstatat(current.get(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(status.st_mode)) {
      ::unlinkat(current.get(), child.c_str(), 0);
      continue;
    }
    // An empty folder goes at once, without being opened. One with contents fails here and is
    // walked instead.
    if (::unlinkat(current.get(), child.c_str(), AT_REMOVEDIR) == 0) continue;
    base::UniqueFd below(openBeneath(current.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // A folder that can't be opened or listed is left in place. Its parents are then not empty, so
    // their removal fails too, but the walk still clears the other entries.
    if (!below.valid()) continue;
    auto identity = identityOf(below.get());
    auto names = base::namesInFolder(below.get());
    if (!identity || !names) continue;
    current = std::move(below);
    levels.push_back({child, *identity, std::move(*names)});
  }
}

class BeneathFolder final : public TransferFolder {
 public:
  explicit BeneathFolder(base::UniqueFd root) : root_(std::move(root)) {}

  // A missing entry is a success with no value; an error is kept for cases where the answer is
  // unknown, such as denied access.
  FileResult<std::optional<EntryAttributes>> attributes(const std::string& path) override {
    struct stat status{};
    // The root has no parent to look it up in, so its own descriptor is asked.
    if (path.empty()) {
      if (::fstat(root_.get(), &status) != 0) return failure(errno);
      return std::optional<EntryAttributes>(attributesOf(status));
    }
    const auto [parentPath, name] = splitParent(path);
    // O_PATH is enough for a lookup relative to the folder and needs no read permission on it.
    base::UniqueFd parent(openBeneath(root_.get(), parentPath.c_str(), O_PATH | O_DIRECTORY));
    if (!parent.valid()) {
      // ENOTDIR means a file stands where the path needs a folder, so nothing can exist below it.
      // A link on the way gives a different error and is reported.
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<EntryAttributes>();
      return failure(errno);
    }
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<EntryAttributes>();
      return failure(errno);
    }
    return std::optional<EntryAttributes>(attributesOf(status));
  }

  FileResult<std::vector<NamedEntry>> visibleChildren(const std::string& path) override {
    return children(path, false);
  }

  FileResult<std::vector<NamedEntry>> allChildren(const std::string& path) override { return children(path, true); }

  // Only createOrWrite makes a missing file. No mode truncates, so existing contents stay until
  // they are overwritten or truncate is called.
  FileResult<std::unique_ptr<TransferFile>> openFile(const std::string& path, Access access) override {
    std::uint64_t flags = O_NOFOLLOW | O_NONBLOCK;
    if (access == Access::read) flags |= O_RDONLY;
    if (access == Access::write) flags |= O_WRONLY;
    if (access == Access::createOrWrite) flags |= O_WRONLY | O_CREAT;
    base::UniqueFd fd(openBeneath(root_.get(), path.c_str(), flags, kFileMode));
    if (!fd.valid()) return failure(errno);
    struct stat status{};
    // The type is checked on the open descriptor, not by path, so the answer is about the very
    // file that will be used. Folders can be opened for reading and would otherwise get through.
    if (::fstat(fd.get(), &status) != 0) return failure(errno);
    if (!S_ISREG(status.st_mode)) return base::unexpected(FileSystemError{EINVAL, "Not a regular file"});
    // Regular files never block; the flag only kept a FIFO from hanging the open.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<TransferFile>(std::make_unique<BeneathFile>(std::move(fd)));
  }

  // Makes and enters one piece at a time: "a/b" makes "a", opens it, then makes "b" inside it. An
  // empty path succeeds without doing anything. After a failure the folders already made remain.
  FileResult<void> createFolders(const std::string& path) override {
    // A duplicate, so that moving down closes this descriptor and not `root_`.
    base::UniqueFd current(::dup(root_.get()));
    if (!current.valid()) return failure(errno);
    std::size_t start = 0;
    while (start < path.size()) {
      auto slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string piece = path.substr(start, slash - start);
      start = slash + 1;
      // An existing entry of any type passes here; the open below then rejects it if it is a file
      // or a link. An existing folder keeps its mode.
      if (::mkdirat(current.get(), piece.c_str(), kFolderMode) != 0 && errno != EEXIST) return failure(errno);
      base::UniqueFd next(openBeneath(current.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
      if (!next.valid()) return failure(errno);
      current = std::move(next);
    }
    return {};
  }

  // Both parent folders must exist already. A link as the last name is moved itself, not its
  // target.
  FileResult<void> renameWithoutReplacing(const std::string& from, const std::string& to) override {
    const auto [fromParentPath, fromName] = splitParent(from);
    const auto [toParentPath, toName] = splitParent(to);
    base::UniqueFd fromParent(openBeneath(root_.get(), fromParentPath.c_str(), O_PATH | O_DIRECTORY));
    if (!fromParent.valid()) return failure(errno);
    base::UniqueFd toParent(openBeneath(root_.get(), toParentPath.c_str(), O_PATH | O_DIRECTORY));
    if (!toParent.valid()) return failure(errno);
    // The kernel checks and renames in one step, so a target that appears at the last moment gives
    // EEXIST instead of being overwritten.
    if (::renameat2(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str(), RENAME_NOREPLACE) != 0) {
      return failure(errno);
    }
    return {};
  }

  // Reports nothing, so a caller that must know whether the entry is gone has to ask attributes.
  // The empty path, the root itself, is refused.
  void removeTree(const std::string& path) override {
    if (path.empty()) return;
    const auto [parentPath, name] = splitParent(path);
    base::UniqueFd parent(openBeneath(root_.get(), parentPath.c_str(), O_RDONLY | O_DIRECTORY));
    if (parent.valid()) removeEntryAt(parent.get(), name);
  }

  // Makes created, renamed and removed names in this one folder durable. After a rename between
  // two folders, each needs its own call. The folder is opened for reading because fsync rejects
  // an O_PATH descriptor.
  FileResult<void> syncFolder(const std::string& path) override {
    base::UniqueFd folder(openBeneath(root_.get(), beneathPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!folder.valid()) return failure(errno);
    if (::fsync(folder.get()) != 0) return failure(errno);
    return {};
  }

 private:
  FileResult<std::vector<NamedEntry>> children(const std::string& path, bool includeHidden) {
    const int folder = openBeneath(root_.get(), beneathPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (folder < 0) return failure(errno);
    // Owns the descriptor until the return, while the calls below use the plain number.
    const base::UniqueFd opened(folder);
    auto names = base::namesInFolder(folder);
    if (!names) return failure(names.error());
    std::vector<NamedEntry> children;
    for (const std::string& name : *names) {
      // Hidden means a leading dot. Skipping comes before fstatat, so an unreadable hidden entry
      // can't fail a visible listing.
      if (!includeHidden && name.front() == '.') continue;
      struct stat status{};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return failure(errno);
      }
      children.push_back({name, attributesOf(status)});
    }
    return children;
  }

  base::UniqueFd root_;
};

// Makes every missing folder of an absolute path, private to the user.
FileResult<void> createPrivateFolders(const std::filesystem::path& path) {
  // For "/srv/x" the pieces are "/", "srv" and "x", so mkdir is tried on "/", "/srv" and "/srv/x".
  // Those that exist give EEXIST and pass. A file in the way passes too, but makes the next mkdir
  // or the caller's open fail with ENOTDIR.
  std::filesystem::path current;
  for (const auto& piece : path) {
    current /= piece;
    if (::mkdir(current.c_str(), kFolderMode) != 0 && errno != EEXIST) return failure(errno);
  }
  return {};
}

}  // namespace

// The returned folder owns the root's descriptor, so it stays with the same folder even if that is
// renamed later.
FileResult<std::unique_ptr<TransferFolder>> openBeneathTransferFolder(const std::filesystem::path& root,
                                                                     files::RootOpening opening) {
  // A relative path would depend on the working directory of the process.
  if (!root.is_absolute()) return failure(EINVAL);
  if (opening == files::RootOpening::createMissing) {
    if (auto made = createPrivateFolders(root); !made) return base::unexpected(std::move(made).error());
  }
  // The one place where links are followed: the path to the folder itself.
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure(errno);
  // Made private when it may have been made; a chunk need not touch it.
  if (opening == files::RootOpening::createMissing && ::fchmod(fd.get(), kFolderMode) != 0) return failure(errno);
  return std::unique_ptr<TransferFolder>(std::make_unique<BeneathFolder>(std::move(fd)));
}

}  // namespace tandrel::platform
