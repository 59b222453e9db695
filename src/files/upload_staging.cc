/*
 * Names the places an upload uses on disk, records which device owns a staged upload, and clears a
 * staging folder of what its manifest doesn't name. The three paths come from the transfer id
 * alone, so they can be worked out again after a restart. The owner record is one line ending in a
 * newline, which the reader demands as proof that the record is complete. Pruning compares the
 * folder tree with paths derived from the manifest.
 */
#include "files/upload_staging.h"

#include <array>
#include <map>
#include <set>
#include <vector>

#include "files/transfer_identifiers.h"

namespace tandrel::files {
namespace {

constexpr const char* kIncoming = "Incoming";
// Counts the final newline too, so the owner text may have up to 511 bytes.
constexpr std::size_t kMaximumOwnerRecordBytes = 512;

std::string lowercaseID(const base::Uuid& id) { return asciiLowercase(id.text()); }

}  // namespace

std::string stagingFolderPath(const base::Uuid& transferID) {
  return std::string(kIncoming) + "/" + lowercaseID(transferID) + ".partial";
}

std::string completedFolderPath(const base::Uuid& transferID) {
  return std::string(kIncoming) + "/" + lowercaseID(transferID);
}

std::string stagingOwnerPath(const base::Uuid& transferID) {
  return std::string(kIncoming) + "/." + lowercaseID(transferID) + ".owner";
}

std::optional<std::string> stagingOwner(TransferFolder& folder, const base::Uuid& transferID) {
  auto file = folder.openFile(stagingOwnerPath(transferID), TransferFolder::Access::read);
  if (!file) return std::nullopt;
  // One byte more than the limit, so an overlong record shows up as a count of 513 and is refused
  // instead of being cut short.
  std::array<std::uint8_t, kMaximumOwnerRecordBytes + 1> buffer{};
  auto count = (*file)->readAt(0, buffer);
  // A record without its newline counts as no record. "ab\n" is 3 bytes and gives "ab".
  if (!count || *count == 0 || *count > kMaximumOwnerRecordBytes || buffer[*count - 1] != '\n') return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.data()), *count - 1);
}

FileResult<void> recordStagingOwner(TransferFolder& folder, const base::Uuid& transferID, const std::string& device) {
  const std::string path = stagingOwnerPath(transferID);
  // Starts from an empty place: writing "xy\n" at offset 0 over a longer record could leave the
  // old tail behind it.
  folder.removeTree(path);
  auto file = folder.openFile(path, TransferFolder::Access::createOrWrite);
  if (!file) return base::unexpected(file.error());
  const std::string record = device + "\n";
  if (auto written = (*file)->writeAt(0, base::asBytes(record)); !written) return written;
  if (auto synced = (*file)->syncData(); !synced) return synced;
  // The file's data is synced first, then the folder, since the new name needs to reach the disk
  // as well.
  return folder.syncFolder(kIncoming);
}

FileResult<void> pruneStaging(TransferFolder& folder, const std::string& staging, const WireManifest& manifest) {
  std::map<std::string, bool> items;  // path below the transfers folder, whether a folder
  std::set<std::string> above;
  for (const auto& item : manifest.items) {
    const std::string path = staging + "/" + item.relativePath;
    items[path] = item.kind == "directory";
    // Climbs from the item to the staging folder: "a/b/c" adds "a/b", then "a". The slash right
    // after the staging path ends the climb.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > staging.size();
         slash = path.rfind('/', slash - 1)) {
      // A folder already in the set had its own parents added in the same climb.
      if (!above.insert(path.substr(0, slash)).second) break;
    }
  }
  std::vector<std::string> folders{staging};
  while (!folders.empty()) {
    const std::string current = std::move(folders.back());
    folders.pop_back();
    auto children = folder.allChildren(current);
    if (!children) return base::unexpected(children.error());
    for (const auto& child : *children) {
      const std::string path = current + "/" + child.name;
      const bool isFolder = child.attributes.kind == EntryKind::directory;
      const auto item = items.find(path);
      // A listed path must match its item's kind; other paths stay only as real folders above an
      // item. A link is neither kind, so it is never descended into.
      const bool wanted = item != items.end() ? (item->second ? isFolder : child.attributes.kind == EntryKind::file)
                                              : isFolder && above.count(path) != 0;
      if (!wanted) {
        folder.removeTree(path);
      } else if (isFolder) {
        folders.push_back(path);
      }
    }
  }
  return {};
}

}  // namespace tandrel::files
