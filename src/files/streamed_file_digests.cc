/*
 * Hashes uploaded chunks as they are written, with one map entry per transfer and item. Each chunk
 * passes through beforeWrite, append and afterWrite in that order, and take ends the entry.
 * Without an entry, append and afterWrite do nothing and take returns no digest, so a mismatch is
 * handled by dropping the entry.
 */
#include "files/streamed_file_digests.h"

#include "files/transfer_identifiers.h"

namespace tandrel::files {

void StreamedFileDigests::beforeWrite(const base::Uuid& transferID, const base::Uuid& itemID, std::int64_t offset,
                                      const FileResult<FileStamp>& current) {
  const Key key{transferID, itemID};
  if (offset == 0) {
    files_.erase(key);
    // The old entry is gone by now, so restarting a file at the limit still finds room; a 65th
    // file gets no entry.
    if (files_.size() < kMaximumFiles) files_[key].digest = std::make_unique<base::crypto::Sha256>();
    return;
  }
  const auto found = files_.find(key);
  if (found == files_.end()) return;
  const Streamed& streamed = found->second;
  // After 100 hashed bytes only offset 100 continues; 50 or 150 drops the entry.
  if (streamed.nextOffset != offset || !streamed.stamp || !current || *current != *streamed.stamp) files_.erase(found);
}

void StreamedFileDigests::append(const base::Uuid& transferID, const base::Uuid& itemID, base::ByteView data) {
  const auto found = files_.find({transferID, itemID});
  if (found == files_.end()) return;
  found->second.digest->update(data);
  found->second.nextOffset += static_cast<std::int64_t>(data.size());
  // Until afterWrite sets a new stamp, beforeWrite at a later offset and take both reject the
  // entry.
  found->second.stamp.reset();
}

void StreamedFileDigests::afterWrite(const base::Uuid& transferID, const base::Uuid& itemID,
                                     const FileResult<FileStamp>& stamp) {
  const auto found = files_.find({transferID, itemID});
  if (found == files_.end()) return;
  if (!stamp || stamp->byteCount != found->second.nextOffset) {
    files_.erase(found);
    return;
  }
  found->second.stamp = *stamp;
}

std::optional<std::string> StreamedFileDigests::take(const base::Uuid& transferID, const base::Uuid& itemID,
                                                     std::int64_t byteCount, const FileResult<FileStamp>& current) {
  const auto found = files_.find({transferID, itemID});
  if (found == files_.end()) return std::nullopt;
  Streamed streamed = std::move(found->second);
  // Erased before the checks, so a failed take ends the entry too.
  files_.erase(found);
  if (streamed.nextOffset != byteCount || !streamed.stamp || !current || *current != *streamed.stamp) {
    return std::nullopt;
  }
  return hexDigest(streamed.digest->finish());
}

void StreamedFileDigests::forget(const base::Uuid& transferID) {
  // Keys sort by transfer first, so one transfer's files are adjacent.
  for (auto it = files_.lower_bound({transferID, base::Uuid{}}); it != files_.end() && it->first.first == transferID;) {
    it = files_.erase(it);
  }
}

}  // namespace tandrel::files
