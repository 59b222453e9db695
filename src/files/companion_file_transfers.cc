/*
 * Moves file trees between devices and one root folder, and lists what can be downloaded. An
 * upload passes through `prepare`, which validates the manifest, claims a staging folder and
 * registers the transfer, then `sendChunk`, which appends to staged files, and `complete`, which
 * verifies them and renames the folder into place. A download starts at `makeManifest`, is
 * registered by `prepare` and read by `receiveChunk`. The requests share the registry, the digests
 * streamed during upload and `folder_`, which `openRoot` or `ensureRoots` must open before any
 * path is resolved.
 */
#include "files/companion_file_transfers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/large_buffer_pool.h"
#include "files/transfer_identifiers.h"

namespace tandrel::files {
namespace {

using enum CompanionFileServerError;
using protocol::CompanionRemoteFileKind;

constexpr const char* kIncoming = "Incoming";
constexpr const char* kShared = "Shared";

// These overloads bring each kind of error into the one failure type that all results here carry.
// `sendChunk` relies on that: its generic `fail` passes on an enumerator or a file-system error
// alike.
base::Unexpected<TransferFailure> refuse(CompanionFileServerError error) { return base::unexpected(failure(error)); }
base::Unexpected<TransferFailure> refuse(const FileSystemError& error) {
  return base::unexpected(TransferFailure{error.description});
}
base::Unexpected<TransferFailure> refuse(const TransferFailure& failure) { return base::unexpected(failure); }
base::Unexpected<TransferFailure> refuseDecoding(std::string text) {
  return base::unexpected(TransferFailure{std::move(text)});
}

// An empty base adds no slash, so entries at the top of the shared folder get paths such as "a"
// rather than "/a", which `resolve` would refuse when the device sends it back.
std::string joined(const std::string& base, std::string_view piece) {
  return base.empty() ? std::string(piece) : base + "/" + std::string(piece);
}

// "a/b/c" gives "a/b", and a path without a slash gives an empty string.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string sharedPath(std::string_view relativePath) { return joined(kShared, relativePath); }

}  // namespace

CompanionFileTransfers::CompanionFileTransfers(std::filesystem::path root, TransferFolderOpener openFolder,
                                               FileNameRules names)
    : root_(std::move(root)), openFolder_(std::move(openFolder)), names_(std::move(names)) {}

// ---- Shared routines ----

CompanionFileTransfers::Result<void> CompanionFileTransfers::openRoot() {
  // The old handle is dropped first, so after a failed opening `folder_` is empty instead of
  // pointing at the folder of an earlier request. `removeStaging` tests for exactly that.
  folder_.reset();
  auto opened = openFolder_(root_, RootOpening::existingOnly);
  if (!opened) return refuse(opened.error());
  folder_ = std::move(*opened);
  return {};
}

// Used where a request may be the first one ever: the root and both of its folders are created if
// needed, so that browsing a new installation finds an empty shared folder instead of an error.
// Chunk, cancel and complete requests use `openRoot`, which creates nothing.
CompanionFileTransfers::Result<void> CompanionFileTransfers::ensureRoots() {
  folder_.reset();
  auto opened = openFolder_(root_, RootOpening::createMissing);
  if (!opened) return refuse(opened.error());
  folder_ = std::move(*opened);
  for (const char* name : {kIncoming, kShared}) {
    if (auto made = folder_->createFolders(name); !made) return refuse(made.error());
  }
  return {};
}

// Turns a path sent by a device into one below `base`, in two passes: the text is checked first,
// then the steps that exist on disk. The result need not exist, which is what lets uploads resolve
// files before creating them. With base "Shared", "a/b" gives "Shared/a/b", while "/a", "a//b",
// "a/" and "a/../b" are all refused as unsafe.
CompanionFileTransfers::Result<std::string> CompanionFileTransfers::resolve(const std::string& base,
                                                                            std::string_view relativePath) {
  // The explicit length of 2 keeps the NUL in the searched set; without it the literal would end
  // at the backslash.
  if (relativePath.empty() || relativePath.front() == '/' ||
      relativePath.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return refuse(unsafePath);
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relativePath.find('/', start);
    // When no slash is left, `npos` is passed as the count and the piece runs to the end. For
    // "ab/c" the first round takes "ab" and moves `start` to 3, the second takes "c" and ends the
    // loop.
    const auto piece = relativePath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return refuse(unsafePath);
    pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Every step below the base is looked at without following it; the first
  // link refuses the path, the first missing step ends the walk. Whatever
  // changes afterwards, every open goes below the folder without links.
  std::string path = base;
  for (const auto piece : pieces) path = joined(path, piece);
  std::string step = base;
  for (const auto piece : pieces) {
    step = joined(step, piece);
    auto attributes = folder_->attributes(step);
    if (!attributes) return refuse(attributes.error());
    // Nothing can exist below a missing step, so the remaining pieces need no look.
    if (!*attributes) break;
    if ((*attributes)->kind == EntryKind::symbolicLink) return refuse(symbolicLinkForbidden);
  }
  return path;
}

CompanionFileTransfers::Result<std::string> CompanionFileTransfers::fileSHA256(const std::string& path,
                                                                               std::int64_t expectedByteCount) {
  auto file = folder_->openFile(path, TransferFolder::Access::read);
  if (!file) return refuse(file.error());
  // Reads block by block from the running total, so a short read simply continues where it
  // stopped, and a count of 0 marks the end of the file. The expected size is an upper bound: a
  // file that grows while it is being read is refused as soon as the total passes it, instead of
  // being hashed for as long as it keeps growing.
  std::vector<std::uint8_t> block(kDigestBlockByteCount);
  base::crypto::Sha256 digest;
  std::int64_t total = 0;
  for (;;) {
    auto count = (*file)->readAt(total, block);
    if (!count) return refuse(count.error());
    if (*count == 0) break;
    total += static_cast<std::int64_t>(*count);
    if (total > expectedByteCount) return refuse(manifestTooLarge);
    digest.update(base::ByteView(block.data(), *count));
  }
  const auto value = digest.finish();
  return hexDigest(value);
}

// Names that differ in bytes still match when their canonical forms agree. `validateManifest`
// compares paths by the same form, so a chunk's path cannot match two items of one manifest.
bool CompanionFileTransfers::textEqual(std::string_view a, std::string_view b) const {
  return a == b || names_.canonical(a) == names_.canonical(b);
}

// Only the device's own staging: for any other device it does not exist.
void CompanionFileTransfers::removeStaging(const std::string& device, const base::Uuid& transferID) {
  // Does nothing when the root could not be opened or when no owner is recorded. The owner record
  // goes last: if the work stops between the two removals, what is left of the staging still
  // belongs to this device and can be resumed or removed by it.
  if (!folder_ || stagingOwner(*folder_, transferID) != device) return;
  folder_->removeTree(stagingFolderPath(transferID));
  folder_->removeTree(stagingOwnerPath(transferID));
}

const CompanionFileTransfers::Registration* CompanionFileTransfers::registrationOf(
    const std::string& device, const base::Uuid& transferID) const {
  return registry_.of(device, transferID);
}

void CompanionFileTransfers::forgetTransfer(const std::string& device, const base::Uuid& transferID) {
  // The digests are kept by transfer id alone, so they are dropped only if this device holds the
  // registration. The lookup has to come before the removal, after which it would find nothing.
  if (registry_.of(device, transferID)) streamedDigests_.forget(transferID);
  registry_.remove(device, transferID);
}

void CompanionFileTransfers::tearDown(const std::string& device, const base::Uuid& transferID) {
  forgetTransfer(device, transferID);
  removeStaging(device, transferID);
}

// ---- Dispatch ----

protocol::CompanionFileResponse CompanionFileTransfers::handle(const std::string& device,
                                                               const protocol::CompanionFileCommand& command) {
  using Operation = protocol::CompanionFileOperation;
  registry_.deviceActive(device);
  // The starting value is what an operation outside the listed cases is answered with.
  Result<base::Bytes> result = refuse(invalidManifest);
  switch (command.operation) {
    case Operation::prepare: result = prepare(device, command.payload); break;
    case Operation::sendChunk: result = sendChunk(device, command.payload); break;
    case Operation::receiveChunk: result = receiveChunk(device, command.payload); break;
    case Operation::complete: result = complete(device, command.payload); break;
    case Operation::suspend: result = suspend(device, command.payload); break;
    case Operation::cancel: result = cancel(device, command.payload); break;
  }
  protocol::CompanionFileResponse response;
  response.requestID = command.requestID;
  // A response carries either a payload or an error message, never both.
  if (result) {
    response.payload = std::move(*result);
  } else {
    response.errorMessage = result.error().description;
  }
  return response;
}

// ---- Browsing ----

protocol::CompanionFileListing CompanionFileTransfers::browse(const protocol::CompanionFileBrowseRequest& request) {
  // A listing is all or nothing: any failure clears the entries gathered so far and leaves only
  // the message, so a device never takes a partial folder for a whole one.
  protocol::CompanionFileListing listing;
  listing.requestID = request.requestID;
  listing.relativePath = request.relativePath;
  auto fail = [&listing](const TransferFailure& failure) {
    listing.entries.clear();
    listing.errorMessage = failure.description;
    return listing;
  };
  if (auto roots = ensureRoots(); !roots) return fail(roots.error());
  const std::string relative = request.relativePath.value_or("");
  std::string folder = kShared;
  // An absent or empty path means the shared folder itself. It has to bypass `resolve`, which
  // refuses empty paths.
  if (!relative.empty()) {
    auto resolved = resolve(kShared, relative);
    if (!resolved) return fail(resolved.error());
    folder = *resolved;
  }
  auto attributes = folder_->attributes(folder);
  if (!attributes) return fail({attributes.error().description});
  if (!*attributes) return fail({std::strerror(ENOENT)});
  if ((*attributes)->kind != EntryKind::directory) return fail(failure(notDirectory));
  auto children = folder_->visibleChildren(folder);
  if (!children) return fail({children.error().description});
  // Counted before entries of other kinds are skipped, so those use up the limit too.
  if (children->size() > kMaximumListingEntries) return fail(failure(manifestTooLarge));
  for (const auto& child : *children) {
    const EntryAttributes& entryAttributes = child.attributes;
    if (entryAttributes.kind == EntryKind::symbolicLink) return fail(failure(symbolicLinkForbidden));
    // Only regular files and folders are offered: a FIFO or a device could
    // block whoever reads it.
    if (entryAttributes.kind == EntryKind::other) continue;
    protocol::CompanionRemoteFileEntry entry;
    entry.relativePath = joined(relative, child.name);
    // The id is derived from the path alone, so the same file carries the same id here and in a
    // manifest made by `collectItems`.
    entry.id = stableItemID(entry.relativePath);
    entry.name = child.name;
    const bool isFolder = entryAttributes.kind == EntryKind::directory;
    entry.kind = isFolder ? CompanionRemoteFileKind::directory : CompanionRemoteFileKind::file;
    entry.byteCount = isFolder ? 0 : std::max<std::int64_t>(entryAttributes.byteCount, 0);
    entry.modifiedAt = entryAttributes.modifiedAt;
    listing.entries.push_back(std::move(entry));
  }
  // Folders come before files, and within each group the naming rules decide: a folder "z" is
  // listed ahead of a file "a".
  std::stable_sort(listing.entries.begin(), listing.entries.end(), [this](const auto& a, const auto& b) {
    if (a.kind != b.kind) return a.kind == CompanionRemoteFileKind::directory;
    return names_.less(a.name, b.name);
  });
  return listing;
}

// ---- Download manifests ----

CompanionFileTransfers::Result<void> CompanionFileTransfers::collectItems(
    const std::string& relativePath, int depth, std::int64_t& total, std::map<std::string, CollectedItem>& items) {
  // The requested path itself has depth 0, and each folder level below it adds 1. The size is
  // tested before an item is added, so the map never grows past its limit, and a deep or wide tree
  // stops the walk early. Keying the map by path means that asking for both "a" and "a/b" still
  // lists "a/b" once.
  if (depth > kMaximumManifestDepth || items.size() >= kMaximumCollectedItems) return refuse(manifestTooLarge);
  const std::string path = sharedPath(relativePath);
  auto attributes = folder_->attributes(path);
  if (!attributes) return refuse(attributes.error());
  if (!*attributes) return refuse(FileSystemError{ENOENT, std::strerror(ENOENT)});
  const EntryAttributes& found = **attributes;
  if (found.kind == EntryKind::symbolicLink) return refuse(symbolicLinkForbidden);
  if (found.kind == EntryKind::other) return {};  // not offered, as in listings
  protocol::CompanionRemoteManifestItem item;
  item.id = stableItemID(relativePath);
  item.relativePath = relativePath;
  if (found.kind == EntryKind::directory) {
    item.kind = CompanionRemoteFileKind::directory;
    items[relativePath] = {std::move(item), path};
    auto children = folder_->visibleChildren(path);
    if (!children) return refuse(children.error());
    for (const auto& child : *children) {
      if (auto collected = collectItems(joined(relativePath, child.name), depth + 1, total, items); !collected) {
        return collected;
      }
    }
    return {};
  }
  // `total` never exceeds the limit, so the subtraction below cannot go negative. If 10 bytes are
  // left, a file of 10 is taken and one of 11 is refused.
  const std::int64_t size = found.byteCount;
  // Written so that a huge size cannot overflow the sum.
  if (size < 0 || size > kMaximumManifestFileBytes - total) return refuse(manifestTooLarge);
  total += size;
  item.kind = CompanionRemoteFileKind::file;
  item.byteCount = size;
  items[relativePath] = {std::move(item), path};
  return {};
}

protocol::CompanionFileManifestResponse CompanionFileTransfers::makeManifest(
    const protocol::CompanionFileManifestRequest& request) {
  // Resolves each requested path, collects everything below it, then hashes the files. Nothing is
  // registered here: the transfer id in the response only takes effect once a device sends the
  // manifest back through `prepare`.
  protocol::CompanionFileManifestResponse response;
  response.requestID = request.requestID;
  response.chunkByteCount = request.chunkByteCount;
  auto fail = [&response](const TransferFailure& failure) {
    response.items.clear();
    response.transferID.reset();
    response.errorMessage = failure.description;
    return response;
  };
  if (auto roots = ensureRoots(); !roots) return fail(roots.error());
  if (request.relativePaths.empty() || request.chunkByteCount < 1 ||
      request.chunkByteCount > kMaximumChunkByteCount) {
    return fail(failure(invalidManifest));
  }
  std::int64_t total = 0;
  std::map<std::string, CollectedItem> collected;
  // All requested paths share one total and one map, so the limits hold for the request as a whole
  // and not for each path.
  for (const auto& relativePath : request.relativePaths) {
    auto resolved = resolve(kShared, relativePath);
    if (!resolved) return fail(resolved.error());
    auto attributes = folder_->attributes(*resolved);
    if (!attributes) return fail({attributes.error().description});
    // An entry that is neither file, folder nor link is reported as missing when asked for by
    // name, whereas `collectItems` silently skips it inside a folder.
    if (!*attributes || (*attributes)->kind == EntryKind::other) return fail(files::missingFile(relativePath));
    if (auto walked = collectItems(relativePath, 0, total, collected); !walked) return fail(walked.error());
  }
  // Every limit is checked on the whole tree before the first byte is hashed.
  std::vector<protocol::CompanionRemoteManifestItem> items;
  items.reserve(collected.size());
  for (auto& [relativePath, entry] : collected) {
    if (entry.item.kind == CompanionRemoteFileKind::file) {
      // The size noted during collection is the bound here, so a file that has grown since then
      // fails the whole manifest.
      auto digest = fileSHA256(entry.path, entry.item.byteCount);
      if (!digest) return fail(digest.error());
      entry.item.sha256 = std::move(*digest);
    }
    items.push_back(std::move(entry.item));
  }
  if (items.empty()) return fail(failure(invalidManifest));
  std::stable_sort(items.begin(), items.end(), [this](const auto& a, const auto& b) {
    if (a.kind != b.kind) return a.kind == CompanionRemoteFileKind::directory;
    return names_.less(a.relativePath, b.relativePath);
  });
  response.transferID = base::Uuid::random();
  response.items = std::move(items);
  return response;
}

// ---- Registration ----

CompanionFileTransfers::Result<void> CompanionFileTransfers::validateManifest(const WireManifest& manifest) {
  // Rules that later steps build on are settled here: the chunk size is in range, ids and paths
  // are unique, folders have no bytes and no digest, and each file has a digest of 64 hexadecimal
  // digits. Chunk handling looks items up by id and relies on finding at most one.
  if (manifest.chunkByteCount < 1 || manifest.chunkByteCount > kMaximumChunkByteCount) return refuse(invalidManifest);
  if (manifest.items.empty() || manifest.items.size() > kMaximumRegisteredItems) return refuse(invalidManifest);
  std::set<base::Uuid> ids;
  std::set<std::string> paths;
  for (const auto& item : manifest.items) {
    if (!ids.insert(item.id).second) return refuse(invalidManifest);
    // Compared in canonical form, so two spellings of one name cannot both be in the manifest and
    // end up at the same file.
    if (!paths.insert(names_.canonical(item.relativePath)).second) return refuse(invalidManifest);
  }
  // Any direction other than "upload" is checked against the shared folder; `prepare` is what
  // refuses an unknown one. For uploads this is a first check only, as `prepareUpload` resolves
  // each path again below the staging folder.
  const std::string root = manifest.direction == "upload" ? kIncoming : kShared;
  std::int64_t total = 0;
  for (const auto& item : manifest.items) {
    if (auto resolved = resolve(root, item.relativePath); !resolved) return refuse(resolved.error());
    if (item.byteCount < 0) return refuse(invalidManifest);
    if (item.kind == "directory") {
      if (item.byteCount != 0 || item.sha256) return refuse(invalidManifest);
    } else if (item.kind == "file") {
      if (!item.sha256 || item.sha256->size() != 64 || containsNonHexDigit(*item.sha256)) {
        return refuse(invalidManifest);
      }
      // Written so that a byte count near the 64-bit limit cannot overflow.
      if (item.byteCount > kMaximumTransferFileBytes - total) return refuse(invalidManifest);
      total += item.byteCount;
    } else {
      return refuse(invalidManifest);
    }
  }
  return {};
}

CompanionFileTransfers::Result<base::Bytes> CompanionFileTransfers::prepare(const std::string& device,
                                                                            base::ByteView payload) {
  // Registers a transfer and answers with the offset at which each item is to start. Registration
  // comes last, so a prepare that is refused on the way adds nothing to the registry. The checks
  // that need no change on disk, namely the manifest, the device and the quota, come before any
  // staging is touched.
  auto request = decodeWireRequest<WirePrepareRequest>(payload);
  if (!request) return refuseDecoding(std::move(request).error());
  registry_.deviceActive(device);
  if (auto roots = ensureRoots(); !roots) return refuse(roots.error());
  const WireManifest& manifest = request->manifest;
  if (auto valid = validateManifest(manifest); !valid) return refuse(valid.error());
  const base::Uuid& id = manifest.transferID;
  // Another device's transfer is not this device's to replace.
  if (const Registration* found = registry_.find(id); found && found->device != device) {
    return refuse(invalidManifest);
  }
  if (!registry_.admit(device, id)) return refuse(transferQuotaExceeded);
  WireOffsets accepted;
  if (manifest.direction == "upload") {
    // A prepare may cut staged files: what was hashed so far no longer counts.
    streamedDigests_.forget(id);
    if (auto claimed = claimStaging(device, id); !claimed) return refuse(claimed.error());
    // A failure here removes the whole staging folder, including bytes kept from an earlier,
    // interrupted upload of this id.
    if (auto prepared = prepareUpload(*request, accepted); !prepared) {
      removeStaging(device, id);
      return refuse(prepared.error());
    }
  } else if (manifest.direction == "download") {
    for (const auto& item : manifest.items) {
      auto resolved = resolve(kShared, item.relativePath);
      if (!resolved) return refuse(resolved.error());
      auto attributes = folder_->attributes(*resolved);
      if (!attributes) return refuse(attributes.error());
      if (!*attributes) return base::unexpected(files::missingFile(item.relativePath));
      const auto requested = request->requestedOffsets.find(item.id);
      const std::int64_t offset = requested == request->requestedOffsets.end() ? 0 : requested->second;
      // An offset equal to the size is accepted and means that nothing is left to fetch: for an
      // item of 10 bytes, 10 passes and 11 is refused. Folders have size 0, so only 0 is possible
      // for them.
      if (offset < 0 || offset > item.byteCount) return refuse(unexpectedOffset);
      accepted[item.id] = offset;
    }
  } else {
    return refuse(invalidManifest);
  }
  registry_.add(device, manifest);
  // Preparing again also lifts an earlier suspension; otherwise every chunk of the transfer would
  // go on being refused.
  registry_.resume(device, id);
  return encodeRemotePlan({std::move(accepted)});
}

// Staging recorded for this device is resumed; staging of another device is
// not this device's; staging without a record, from nobody known, starts
// afresh.
CompanionFileTransfers::Result<void> CompanionFileTransfers::claimStaging(const std::string& device,
                                                                          const base::Uuid& transferID) {
  const std::string staging = stagingFolderPath(transferID);
  auto staged = folder_->attributes(staging);
  if (!staged) return refuse(staged.error());
  // Only a folder and an owner record together count as a claim. When either one is missing, the
  // leftovers are removed and the record is written anew.
  if (const auto owner = stagingOwner(*folder_, transferID); *staged && owner) {
    if (*owner == device) return {};
    return refuse(invalidManifest);
  }
  folder_->removeTree(staging);
  // The owner is recorded before `prepareUpload` creates the folder, so staged bytes never exist
  // without an owner. `removeStaging` depends on the record and would leave unowned files in
  // place.
  if (auto recorded = recordStagingOwner(*folder_, transferID, device); !recorded) {
    folder_->removeTree(stagingOwnerPath(transferID));
    return refuse(recorded.error());
  }
  return {};
}

CompanionFileTransfers::Result<void> CompanionFileTransfers::prepareUpload(const WirePrepareRequest& request,
                                                                           WireOffsets& accepted) {
  const WireManifest& manifest = request.manifest;
  const std::string staging = stagingFolderPath(manifest.transferID);
  // Checked before anything is staged, so a device does not send a whole upload that `complete`
  // would then refuse.
  auto completed = folder_->attributes(completedFolderPath(manifest.transferID));
  if (!completed) return refuse(completed.error());
  if (*completed) return refuse(destinationAlreadyExists);
  if (auto made = folder_->createFolders(staging); !made) return refuse(made.error());
  // Entries of an earlier manifest of this id would otherwise be completed with it.
  if (auto pruned = pruneStaging(*folder_, staging, manifest); !pruned) return refuse(pruned.error());
  for (const auto& item : manifest.items) {
    auto path = resolve(staging, item.relativePath);
    if (!path) return refuse(path.error());
    if (item.kind == "directory") {
      if (auto made = folder_->createFolders(*path); !made) return refuse(made.error());
      accepted[item.id] = 0;
      continue;
    }
    // A file at the top level has the staging folder itself as its parent, and that already
    // exists.
    if (const std::string parent = parentOf(*path); parent != staging) {
      if (auto made = folder_->createFolders(parent); !made) return refuse(made.error());
    }
    // Opening creates the file if it is missing. This is the only place where an empty file comes
    // into being, because `sendChunk` refuses chunks without data.
    auto file = folder_->openFile(*path, TransferFolder::Access::createOrWrite);
    if (!file) return refuse(file.error());
    auto staged = (*file)->byteCount();
    if (!staged) return refuse(staged.error());
    const auto requested = request.requestedOffsets.find(item.id);
    const std::int64_t offset = requested == request.requestedOffsets.end() ? 0 : requested->second;
    if (offset < 0) return refuse(unexpectedOffset);
    // The upload resumes at the smallest of the item's size, the offset asked for and the bytes
    // already staged. With size 100, offset 60 and 80 bytes staged it resumes at 60 and cuts the
    // file there; with offset 80 and 50 bytes staged it resumes at 50. The cut matters because
    // `sendChunk` accepts a chunk only where the file ends. An item without a requested offset
    // starts again from 0.
    const std::int64_t resumeAt = std::min({item.byteCount, offset, *staged});
    if (resumeAt < *staged) {
      if (auto cut = (*file)->truncate(resumeAt); !cut) return refuse(cut.error());
    }
    accepted[item.id] = resumeAt;
  }
  return {};
}

CompanionFileTransfers::Result<base::Bytes> CompanionFileTransfers::suspend(const std::string& device,
                                                                            base::ByteView payload) {
  // Suspending only marks the transfer: registration and staged files stay, and chunk requests in
  // both directions are refused until it is resumed or prepared again.
  auto request = decodeWireRequest<WireSuspension>(payload);
  if (!request) return refuseDecoding(std::move(request).error());
  if (request->suspended) {
    // Only the transfer's own device can suspend it; an unknown id is
    // recorded for this device.
    const Registration* found = registry_.find(request->transferID);
    if (!found || found->device == device) registry_.suspend(device, request->transferID);
  } else {
    registry_.resume(device, request->transferID);
  }
  return encodeEmptyResponse(true);
}

CompanionFileTransfers::Result<base::Bytes> CompanionFileTransfers::cancel(const std::string& device,
                                                                           base::ByteView payload) {
  auto request = decodeWireRequest<WireCancellation>(payload);
  if (!request) return refuseDecoding(std::move(request).error());
  const Registration* found = registry_.find(request->transferID);
  // Another device's transfer is left alone, and answered as any unknown id.
  if (!found || found->device == device) {
    forgetTransfer(device, request->transferID);
    // Needed in addition to `forgetTransfer`, which leaves the digests alone when the transfer has
    // no registration.
    streamedDigests_.forget(request->transferID);
    // If the root cannot be opened the staging stays where it is, and the cancellation is still
    // answered as done.
    if (auto root = openRoot(); root) removeStaging(device, request->transferID);
  }
  return encodeEmptyResponse(true);
}

// ---- Chunks ----

CompanionFileTransfers::Result<base::Bytes> CompanionFileTransfers::sendChunk(const std::string& device,
                                                                              base::ByteView payload) {
  auto decoded = decodeWireRequest<WireChunk>(payload);
  if (!decoded) return refuseDecoding(std::move(decoded).error());
  WireChunk& chunk = *decoded;
  // The checks down to the item lookup refuse without ending the transfer, so a chunk that arrives
  // during a suspension costs none of the staged data.
  if (registry_.isSuspended(device, chunk.transferID)) return refuse(suspended);
  const Registration* registration = registrationOf(device, chunk.transferID);
  if (!registration || registration->manifest.direction != "upload") return refuse(invalidChunk);
  const WireManifest& manifest = registration->manifest;
  const auto item = std::find_if(manifest.items.begin(), manifest.items.end(),
                                 [&chunk](const WireItem& candidate) { return candidate.id == chunk.itemID; });
  if (item == manifest.items.end() || !textEqual(item->relativePath, chunk.relativePath) || item->kind != "file") {
    return refuse(invalidChunk);
  }
  // From here on a failure ends the transfer and deletes what was staged.
  const std::int64_t byteCount = item->byteCount;
  const std::string itemPath = item->relativePath;  // the manifest's bytes name the file, whatever form the chunk used
  // `manifest` and `item` refer into the registration, which `tearDown` removes, so neither may be
  // used once this has been called.
  auto fail = [&](auto error) -> Result<base::Bytes> {
    tearDown(device, chunk.transferID);
    return refuse(error);
  };
  if (auto root = openRoot(); !root) return fail(root.error());
  const auto length = static_cast<std::int64_t>(chunk.data.size());
  if (length == 0 || length > manifest.chunkByteCount || length > kMaximumChunkByteCount) return fail(invalidChunk);
  // Written as a subtraction so that a huge offset cannot overflow a sum. For a file of 10 bytes
  // and offset 6, a length of 4 fits exactly and 5 is refused.
  if (chunk.offset < 0 || byteCount - chunk.offset < length) return fail(invalidChunk);
  // The digest is verified before the file is opened, so damaged data never reaches the staging.
  // The same value is sent back in the receipt.
  const std::string digest = hexDigest(base::crypto::sha256(chunk.data));
  if (digest != asciiLowercase(chunk.sha256)) return fail(checksumMismatch);
  auto path = resolve(stagingFolderPath(chunk.transferID), itemPath);
  if (!path) {
    tearDown(device, chunk.transferID);
    return base::unexpected(path.error());
  }
  auto file = folder_->openFile(*path, TransferFolder::Access::createOrWrite);
  if (!file) return fail(file.error());
  auto staged = (*file)->byteCount();
  if (!staged) return fail(staged.error());
  // Chunks may only be appended. With 4096 bytes staged, only offset 4096 is accepted; a repeated
  // chunk at 0 or one that skips ahead ends the transfer.
  if (*staged != chunk.offset) return fail(unexpectedOffset);
  // Stamps are taken on both sides of the write, and `complete` presents the file's stamp again
  // when it asks for the digest. The calls have to keep this order around the write, since the
  // digest stands for the file only if nothing else has changed it.
  streamedDigests_.beforeWrite(chunk.transferID, chunk.itemID, chunk.offset, (*file)->stamp());
  if (auto written = (*file)->writeAt(chunk.offset, chunk.data); !written) return fail(written.error());
  // Hashed while the disk takes the write.
  streamedDigests_.append(chunk.transferID, chunk.itemID, chunk.data);
  // The receipt promises the bytes: they reach the disk first.
  if (auto synced = (*file)->syncData(); !synced) return fail(synced.error());
  // Nothing reads a staged chunk again (its file's digest is streamed), and
  // pages just let go come back to the next chunk warm, where fresh ones
  // cost far more to fill.
  (*file)->releaseCached(chunk.offset, length);
  streamedDigests_.afterWrite(chunk.transferID, chunk.itemID, (*file)->stamp());
  // Given back only now that writing and hashing are done; the receipt needs just the length and
  // the digest. It names the next offset: a chunk of 4096 bytes at 4096 is answered with 8192.
  base::LargeBufferPool::shared().giveBack(std::move(chunk.data));
  return encodeWireReply(WireChunkReceipt{chunk.transferID, chunk.itemID, chunk.offset + length, digest});
}

CompanionFileTransfers::Result<base::Bytes> CompanionFileTransfers::receiveChunk(const std::string& device,
                                                                                 base::ByteView payload) {
  auto decoded = decodeWireRequest<WireChunkRequest>(payload);
  if (!decoded) return refuseDecoding(std::move(decoded).error());
  const WireChunkRequest& request = *decoded;
  // Unlike in `sendChunk`, no failure here ends the transfer. Reading changes nothing on disk, so
  // the device can simply ask again.
  if (registry_.isSuspended(device, request.transferID)) return refuse(suspended);
  const Registration* registration = registrationOf(device, request.transferID);
  if (!registration || registration->manifest.direction != "download") return refuse(invalidChunk);
  const WireManifest& manifest = registration->manifest;
  const auto item = std::find_if(manifest.items.begin(), manifest.items.end(),
                                 [&request](const WireItem& candidate) { return candidate.id == request.itemID; });
  if (item == manifest.items.end() || !textEqual(item->relativePath, request.relativePath) || request.offset < 0) {
    return refuse(invalidChunk);
  }
  if (auto root = openRoot(); !root) return refuse(root.error());
  auto path = resolve(kShared, item->relativePath);
  if (!path) return base::unexpected(path.error());
  auto file = folder_->openFile(*path, TransferFolder::Access::read);
  if (!file) return refuse(file.error());
  // The smaller of the manifest's chunk size and the requested maximum, but at least 1 byte: with
  // a chunk size of 65536, a request for 100000 yields 65536 and a request for 0 yields 1. The
  // lower bound keeps the buffer from being empty, so a read of 0 bytes below can only mean the
  // end of the file.
  const std::int64_t wanted = std::min(
      kMaximumChunkByteCount, std::max<std::int64_t>(1, std::min(manifest.chunkByteCount, request.maximumByteCount)));
  // The reply repeats the path as the device spelled it, while the file was opened under the
  // manifest's spelling.
  WireChunk chunk{request.transferID, request.itemID, request.relativePath, request.offset, {}, {}};
  // Cut to what the read wrote.
  chunk.data = base::LargeBufferPool::shared().takeSized(static_cast<std::size_t>(wanted));
  auto count = (*file)->readAt(request.offset, chunk.data);
  if (!count) return refuse(count.error());
  // The offset is at or past the end of the file as it is now, whatever size the manifest gave.
  if (*count == 0) return refuse(unexpectedOffset);
  chunk.data.resize(*count);
  chunk.sha256 = hexDigest(base::crypto::sha256(chunk.data));
  base::Bytes reply = encodeWireReply(chunk);
  // The buffer may go back only after encoding, which reads the data from it.
  base::LargeBufferPool::shared().giveBack(std::move(chunk.data));
  return reply;
}

// ---- Completion ----

CompanionFileTransfers::Result<void> CompanionFileTransfers::checkUploadedFiles(const WireManifest& manifest,
                                                                                const std::string& staging) {
  // Goes through the staged tree from the inside out: each file's length, digest and data first,
  // then the listed folders, then the parents, and the staging folder last. It has to succeed in
  // full before `complete` renames the folder, because nothing is verified after that.
  for (const auto& item : manifest.items) {
    if (item.kind != "file") continue;
    auto path = resolve(staging, item.relativePath);
    if (!path) return base::unexpected(path.error());
    auto file = folder_->openFile(*path, TransferFolder::Access::read);
    if (!file) {
      // A missing file has length 0.
      if (file.error().code == ENOENT && item.byteCount != 0) return refuse(unexpectedOffset);
      return refuse(file.error());
    }
    auto length = (*file)->byteCount();
    if (!length) return refuse(length.error());
    if (*length != item.byteCount) return refuse(unexpectedOffset);
    if (item.sha256) {
      // The bytes as stored: hashed as they landed when nothing touched the
      // file since, read back otherwise.
      auto streamed = streamedDigests_.take(manifest.transferID, item.id, *length, (*file)->stamp());
      auto digest = streamed ? Result<std::string>(std::move(*streamed)) : fileSHA256(*path, *length);
      if (!digest) return base::unexpected(digest.error());
      if (*digest != asciiLowercase(*item.sha256)) return refuse(checksumMismatch);
    }
    if (auto synced = (*file)->syncData(); !synced) return refuse(synced.error());
  }
  // The folders' entries reach the disk too, before the completion says so.
  for (const auto& item : manifest.items) {
    if (item.kind != "directory") continue;
    auto path = resolve(staging, item.relativePath);
    if (!path) return base::unexpected(path.error());
    if (auto synced = folder_->syncFolder(*path); !synced) return refuse(synced.error());
  }
  std::set<std::string> parents;
  for (const auto& item : manifest.items) {
    // Climbs from each item's parent until the staging folder is reached. For "a/b/c" below
    // staging S it adds S/a/b and S/a, then stops at S, which is no longer than itself. The set
    // keeps folders shared by several items from being synced repeatedly, and it also covers
    // parents that the manifest does not list.
    for (std::string parent = parentOf(joined(staging, item.relativePath)); parent.size() > staging.size();
         parent = parentOf(parent)) {
      parents.insert(parent);
    }
  }
  for (const auto& parent : parents) {
    if (auto synced = folder_->syncFolder(parent); !synced) return refuse(synced.error());
  }
  if (auto synced = folder_->syncFolder(staging); !synced) return refuse(synced.error());
  return {};
}

CompanionFileTransfers::Result<base::Bytes> CompanionFileTransfers::complete(const std::string& device,
                                                                             base::ByteView payload) {
  // Ends a transfer in either direction. For an upload the staged tree is checked and renamed; for
  // a download only the manifest digest is compared before the registration goes. The manifest is
  // copied because `forgetTransfer` removes the registration it comes from, and `fail` still needs
  // the direction afterwards.
  auto decoded = decodeWireRequest<WireCompletionRequest>(payload);
  if (!decoded) return refuseDecoding(std::move(decoded).error());
  const base::Uuid id = decoded->transferID;
  const Registration* registration = registrationOf(device, id);
  if (!registration) return refuse(invalidManifest);
  // The transfer ends here, whatever happens next.
  const WireManifest manifest = registration->manifest;
  auto fail = [&](const TransferFailure& failure) -> Result<base::Bytes> {
    forgetTransfer(device, id);
    if (manifest.direction == "upload") removeStaging(device, id);
    return base::unexpected(failure);
  };
  if (auto root = openRoot(); !root) return fail(root.error());
  // Confirms that the device is completing the same manifest that was registered, before any file
  // is checked or moved.
  if (manifestSHA256(manifest) != asciiLowercase(decoded->manifestSHA256)) {
    return fail(failure(manifestChecksumMismatch));
  }
  if (manifest.direction == "upload") {
    const std::string staging = stagingFolderPath(id);
    if (auto checked = checkUploadedFiles(manifest, staging); !checked) return fail(checked.error());
    const std::string completed = completedFolderPath(id);
    // This look spares a rename that is bound to fail, but the rename itself decides: a folder
    // that appears in between makes it fail with EEXIST, which is answered the same way.
    auto existing = folder_->attributes(completed);
    if (!existing) return fail({existing.error().description});
    if (*existing) return fail(failure(destinationAlreadyExists));
    // Never replaces what appeared meanwhile, not even an empty folder.
    if (auto moved = folder_->renameWithoutReplacing(staging, completed); !moved) {
      return fail(moved.error().code == EEXIST ? failure(destinationAlreadyExists)
                                               : TransferFailure{moved.error().description});
    }
    // Removed only after the rename. Until then `fail` needs the record, since `removeStaging`
    // deletes nothing without a matching owner.
    folder_->removeTree(stagingOwnerPath(id));
    // The rename is an entry in this folder, so the folder must reach the disk before success is
    // reported. If that fails, the completed folder stays: its staging path and owner record are
    // already gone, and `removeStaging` finds nothing to delete.
    if (auto synced = folder_->syncFolder(kIncoming); !synced) return fail({synced.error().description});
  }
  forgetTransfer(device, id);
  return encodeEmptyResponse(true);
}

}  // namespace tandrel::files
