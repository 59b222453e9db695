#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "base/expected.h"

namespace tandrel::files {

// A file-system failure as a device may read it: the system's own wording
// of the error, never a path.
struct FileSystemError {
  int code = 0;  // errno
  std::string description;
  bool operator==(const FileSystemError&) const = default;
};

template <class T>
using FileResult = base::Expected<T, FileSystemError>;

enum class EntryKind { file, directory, symbolicLink, other };

struct EntryAttributes {
  EntryKind kind = EntryKind::other;
  std::int64_t byteCount = 0;
  std::optional<base::Date> modifiedAt;
};

struct NamedEntry {
  std::string name;
  EntryAttributes attributes;
};

// Which file an open file is and how its last change left it. Any write,
// truncation or replacement by anyone moves at least one of them, except a
// rewrite in place at the same size within one tick of the file system's
// clock.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t byteCount = 0;
  std::int64_t changedAtNanoseconds = 0;  // the status change time
  bool operator==(const FileStamp&) const = default;
};

// One open regular file.
class TransferFile {
 public:
  virtual ~TransferFile() = default;
  // Reads up to out.size() bytes; 0 at the end of the file.
  virtual FileResult<std::size_t> readAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
  virtual FileResult<void> writeAt(std::int64_t offset, base::ByteView data) = 0;
  virtual FileResult<std::int64_t> byteCount() = 0;
  virtual FileResult<void> truncate(std::int64_t length) = 0;
  virtual FileResult<void> syncData() = 0;
  // The cached pages of a range already on the disk are no longer needed:
  // the next writes reuse them instead of taking fresh ones. A hint; it
  // changes no byte of the file.
  virtual void releaseCached(std::int64_t /*offset*/, std::int64_t /*length*/) {}
  // A file that cannot tell has no stamp, and completions read it back.
  virtual FileResult<FileStamp> stamp() { return base::unexpected(FileSystemError{ENOTSUP, "no file stamp"}); }
};

// The transfers folder. Every path is relative to it,
// "/"-separated, already checked piece by piece ("" is the folder itself),
// and is reached below it without following any symbolic link, so a link
// put in place meanwhile is refused rather than followed.
class TransferFolder {
 public:
  enum class Access { read, write, createOrWrite };

  virtual ~TransferFolder() = default;
  // The entry itself, links not followed; none when nothing is there.
  virtual FileResult<std::optional<EntryAttributes>> attributes(const std::string& path) = 0;
  // The folder's children except hidden ones (names beginning with ".").
  virtual FileResult<std::vector<NamedEntry>> visibleChildren(const std::string& path) = 0;
  // Every child, hidden ones too.
  virtual FileResult<std::vector<NamedEntry>> allChildren(const std::string& path) = 0;
  // Regular files only: anything else (a FIFO, a device) is refused without
  // blocking.
  virtual FileResult<std::unique_ptr<TransferFile>> openFile(const std::string& path, Access access) = 0;
  // The folder and every missing folder above it.
  virtual FileResult<void> createFolders(const std::string& path) = 0;
  // Fails with EEXIST when anything is at `to`.
  virtual FileResult<void> renameWithoutReplacing(const std::string& from, const std::string& to) = 0;
  // Deletes the entry and everything below it, at any depth; failures are
  // ignored.
  virtual void removeTree(const std::string& path) = 0;
  virtual FileResult<void> syncFolder(const std::string& path) = 0;
};

enum class RootOpening { createMissing, existingOnly };

// Opens the transfers folder at an absolute path, with createMissing
// creating it (and missing folders above it) private to the user. The path
// is resolved at each opening, so links above the folder (a linked home) are
// followed and nothing below it, and a folder moved or deleted meanwhile is
// not the one opened.
using TransferFolderOpener =
    std::function<FileResult<std::unique_ptr<TransferFolder>>(const std::filesystem::path&, RootOpening)>;

}  // namespace tandrel::files
