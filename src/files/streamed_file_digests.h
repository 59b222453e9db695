#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/uuid.h"
#include "files/transfer_file_system.h"

namespace tandrel::files {

// The SHA-256 of uploaded files fed as their chunks land, so a completion
// need not read every file back. A file's digest is kept only while every
// byte of it came through here in order, from offset 0, and the file is as
// our last write left it (same inode, size and status change time); any
// doubt forgets it and the completion reads the file back. The one change
// this cannot see is a rewrite in place at the same size within one tick
// of the file system's clock.
class StreamedFileDigests {
 public:
  // Beyond this many files at once the rest are read back at completion.
  static constexpr std::size_t kMaximumFiles = 64;

  // Before writing `offset` of the item: offset 0 starts its digest; any
  // other offset keeps it only when it continues the digest and `current`
  // is the stamp our last write left.
  void beforeWrite(const base::Uuid& transferID, const base::Uuid& itemID, std::int64_t offset,
                   const FileResult<FileStamp>& current);
  // The bytes just written at the offset given to beforeWrite.
  void append(const base::Uuid& transferID, const base::Uuid& itemID, base::ByteView data);
  // The stamp after the write reached the disk.
  void afterWrite(const base::Uuid& transferID, const base::Uuid& itemID, const FileResult<FileStamp>& stamp);
  // The hex digest of the whole file when it is known and the file is
  // still `byteCount` long with the stamp our last write left; forgets it.
  std::optional<std::string> take(const base::Uuid& transferID, const base::Uuid& itemID, std::int64_t byteCount,
                                  const FileResult<FileStamp>& current);
  // Every file of the transfer, as when it is prepared again or ends.
  void forget(const base::Uuid& transferID);

  std::size_t size() const { return files_.size(); }

 private:
  struct Streamed {
    std::unique_ptr<base::crypto::Sha256> digest;
    std::int64_t nextOffset = 0;
    std::optional<FileStamp> stamp;  // none between append and afterWrite
  };
  using Key = std::pair<base::Uuid, base::Uuid>;

  std::map<Key, Streamed> files_;
};

}  // namespace tandrel::files
