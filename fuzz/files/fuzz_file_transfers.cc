// The file server's synchronous core on a real folder (on tmpfs when there
// is one), emptied and seeded again for every input, driven by a script of
// lines, each an operation and its argument:
//
//   d<text>              the device's fingerprint from now on ("a" at first)
//   t<n>                 transfer n (of four fixed ids) from now on
//   f<size> <path>       a file item for the next manifest: <size> bytes of
//                        the target's pattern, with their digest
//   F<size> <path>       likewise with a wrong digest, e<size> <path> with
//                        the digest in upper case
//   g<path>              a folder item for the next manifest
//   o<offset>            the requested offset of the last item
//   i<n>                 the last item takes item n's id
//   U<chunk> / D<chunk>  prepare an upload / a download of those items
//   c<item> <offset> <length>  send that part of an item's pattern
//   r<item> <offset> <maximum> ask for a chunk of a download
//   k / K                complete with the manifest's digest / a wrong one
//   s / S                suspend / resume;  x  cancel
//   b<path>              browse ("" is Shared itself)
//   m<chunk> <path>      a download manifest of one path
//   p<base> <path>       resolve below Shared (0), Incoming (1) or this
//                        transfer's staging folder (2)
//   j<operation> <json>  a raw command; nothing is known about it afterwards
//
// Checked after every line that can write: Shared is exactly as seeded (uploads never
// write there), and the transfers folder holds only Shared and Incoming,
// which holds only folders named after a transfer id (".partial" while
// staged) and the staged uploads' owner records (".<id>.owner" files). Checked per operation: a resolved path lies below its base and
// has no empty, "." or ".." component; another device's transfer is never
// chunked, read or completed; a digest from the target's own canonical
// manifest writer is accepted; a completed upload holds exactly the bytes
// sent; a downloaded chunk holds exactly the file's bytes.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/script_lines.h"
#include "base/crypto.h"
#include "files/companion_file_transfers.h"
#include "files/transfer_identifiers.h"
#include "files/transfer_wire_records.h"
#include "independent_manifest_writer.h"
#include "platform/icu/canonical_composition.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/linuxfs/beneath_transfer_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace tandrel::files;
using tandrel::base::Bytes;
using tandrel::base::Uuid;
using tandrel::protocol::CompanionFileCommand;
using tandrel::protocol::CompanionFileOperation;
using tandrel::fuzz::appendEscaped;
using tandrel::fuzz::check;
using tandrel::fuzz::number;
using tandrel::fuzz::independentCanonicalJson;
using tandrel::fuzz::upperUuid;

constexpr std::size_t kMaximumLines = 32;
constexpr std::int64_t kMaximumChunkLength = 65'536;
constexpr std::int64_t kMaximumSentBytes = 1'048'576;
constexpr std::int64_t kMaximumPatternBytes = 1'048'576;  // larger items get a digest of nothing
constexpr std::size_t kTransferSlots = 4;

// "<number> <rest>"
std::pair<std::int64_t, std::string_view> numberAndRest(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {number<std::int64_t>(text), {}};
  return {number<std::int64_t>(text.substr(0, space)), text.substr(space + 1)};
}

std::vector<std::int64_t> numbers(std::string_view text) {
  std::vector<std::int64_t> out;
  while (!text.empty()) {
    auto [value, rest] = numberAndRest(text);
    out.push_back(value);
    if (rest.data() == nullptr) break;
    text = rest;
  }
  return out;
}

std::string hexOf(tandrel::base::ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// ---- The target's model of what it asked for ----

struct Item {
  Uuid id;
  std::string path;
  bool isFolder = false;
  std::int64_t byteCount = 0;
  std::string sha256;  // as sent
  std::optional<std::int64_t> offset;
  std::uint8_t pattern = 0;
};

struct Transfer {
  Uuid id;
  std::string device;
  bool isUpload = false;
  std::int64_t chunkByteCount = 0;
  std::vector<Item> items;
};

std::uint8_t patternByte(std::uint8_t pattern, std::int64_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + pattern * 13 + (offset >> 8));
}

Bytes patternBytes(std::uint8_t pattern, std::int64_t offset, std::int64_t length) {
  Bytes out(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) out[static_cast<std::size_t>(i)] = patternByte(pattern, offset + i);
  return out;
}

WireManifest manifestOf(const Transfer& transfer) {
  WireManifest manifest{transfer.id, transfer.isUpload ? "upload" : "download", {}, transfer.chunkByteCount};
  for (const Item& item : transfer.items) {
    manifest.items.push_back({item.id, item.path, item.isFolder ? "directory" : "file", item.byteCount,
                              item.isFolder ? std::nullopt : std::optional<std::string>(item.sha256)});
  }
  return manifest;
}

std::string prepareJson(const Transfer& transfer) {
  std::string manifest = "{\"chunkByteCount\":" + std::to_string(transfer.chunkByteCount) + ",\"direction\":\"" +
                         (transfer.isUpload ? "upload" : "download") + "\",\"items\":[";
  std::string offsets = "[";
  for (std::size_t i = 0; i < transfer.items.size(); ++i) {
    const Item& item = transfer.items[i];
    if (i) manifest += ',';
    manifest += "{\"byteCount\":" + std::to_string(item.byteCount) + ",\"id\":\"" + upperUuid(item.id) +
                "\",\"kind\":\"" + (item.isFolder ? "directory" : "file") + "\",\"relativePath\":";
    appendEscaped(manifest, item.path, false);
    if (!item.isFolder) manifest += ",\"sha256\":\"" + item.sha256 + "\"";
    manifest += '}';
    if (item.offset) {
      if (offsets.size() > 1) offsets += ',';
      offsets += "\"" + upperUuid(item.id) + "\"," + std::to_string(*item.offset);
    }
  }
  manifest += "],\"transferID\":\"" + upperUuid(transfer.id) + "\"}";
  return "{\"manifest\":" + manifest + ",\"requestedOffsets\":" + offsets + "]}";
}

// ---- The folder ----

// "tandrel-fuzz-transfers-<pid>" on tmpfs when there is one. Folders of
// processes that ended (a failing input aborts without cleaning up) go
// first.
const fs::path& rootFolder() {
  static const fs::path root = [] {
    constexpr std::string_view kPrefix = "tandrel-fuzz-transfers-";
    std::error_code error;
    const fs::path shm = "/dev/shm";
    const fs::path parent = fs::is_directory(shm, error) ? shm : fs::temp_directory_path();
    for (const auto& entry : fs::directory_iterator(parent, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      const std::string pid = name.substr(kPrefix.size());
      if (!pid.empty() && !fs::exists("/proc/" + pid, error)) fs::remove_all(entry.path(), error);
    }
    fs::path path = parent / (std::string(kPrefix) + fs::read_symlink("/proc/self").string());
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(rootFolder(), ignored);
    });
    return path;
  }();
  return root;
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared is seeded once: any change to it fails the run. Incoming is
// emptied for every input.
void seedShared() {
  const fs::path& root = rootFolder();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const fs::path shared = root / "Shared";
  fs::create_directories(shared / "Photos" / "Trip");
  fs::create_directories(shared / "Links");
  writeFile(shared / "notes.txt", "hello\n");
  writeFile(shared / "empty", "");
  writeFile(shared / ".hidden", "h");
  writeFile(shared / "\xC3\xA9t\xC3\xA9.txt", "summer");
  std::string photo;
  for (int i = 0; i < 3000; ++i) photo += static_cast<char>(i * 31);
  writeFile(shared / "Photos" / "a.bin", photo);
  writeFile(shared / "Photos" / "Trip" / "b.txt", "b");
  fs::create_symlink("../notes.txt", shared / "Links" / "file", ignored);
  fs::create_symlink("../..", shared / "Links" / "up", ignored);
}

void emptyIncoming() {
  std::error_code ignored;
  fs::remove_all(rootFolder() / "Incoming", ignored);
}

// Every entry below `folder`, links not followed: relative path, kind, and
// a file's size and modification time (any write moves it).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto status = it->symlink_status();
    std::string value;
    if (fs::is_symlink(status)) {
      value = "link " + fs::read_symlink(it->path(), error).string();
    } else if (fs::is_directory(status)) {
      value = "folder";
    } else {
      value = "file " + std::to_string(it->file_size(error)) + " " +
              std::to_string(it->last_write_time(error).time_since_epoch().count());
    }
    entries[it->path().string().substr(folder.string().size())] = value;
  }
  return entries;
}

const std::map<std::string, std::string>& seededShared() {
  static const auto entries = [] {
    seedShared();
    return snapshot(rootFolder() / "Shared");
  }();
  return entries;
}

bool isTransferFolderName(std::string_view name) {
  if (name.size() >= 8 && name.substr(name.size() - 8) == ".partial") name.remove_suffix(8);
  auto id = Uuid::parse(name);
  return id && asciiLowercase(id->text()) == name;
}

bool isOwnerRecordName(std::string_view name) {
  if (name.size() < 7 || name.front() != '.' || name.substr(name.size() - 6) != ".owner") return false;
  name = name.substr(1, name.size() - 7);
  auto id = Uuid::parse(name);
  return id && asciiLowercase(id->text()) == name;
}

void checkFolder() {
  const fs::path& root = rootFolder();
  check(snapshot(root / "Shared") == seededShared());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    check(name == "Shared" || name == "Incoming");
    check(entry.is_directory() && !entry.is_symlink());
  }
  for (const auto& entry : fs::directory_iterator(root / "Incoming", error)) {
    const std::string name = entry.path().filename().string();
    if (isOwnerRecordName(name)) {
      check(entry.is_regular_file() && !entry.is_symlink());
      continue;
    }
    check(isTransferFolderName(name));
    check(entry.is_directory() && !entry.is_symlink());
  }
}

void checkResolved(const std::string& base, const std::string& resolved) {
  check(resolved.size() > base.size() + 1 && resolved.compare(0, base.size(), base) == 0 &&
        resolved[base.size()] == '/');
  std::string_view rest = std::string_view(resolved).substr(base.size() + 1);
  check(rest.find('\0') == std::string_view::npos && rest.find('\\') == std::string_view::npos);
  for (;;) {
    const auto slash = rest.find('/');
    const auto component = rest.substr(0, slash);
    check(!component.empty() && component != "." && component != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

// ---- One input ----

class Run {
 public:
  Run() : transfers_(rootFolder(), tandrel::platform::openBeneathTransferFolder, names()) {
    for (std::size_t i = 0; i < kTransferSlots; ++i) {
      ids_[i].bytes = {0x7A, 0x11, 0x5E, 0x40, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)};
    }
  }

  void line(std::string_view text) {
    if (text.empty()) return;
    const char op = text[0];
    const std::string_view argument = text.substr(1);
    switch (op) {
      case 'd': device_ = std::string(argument); break;
      case 't': slot_ = static_cast<std::size_t>(number<std::int64_t>(argument)) % kTransferSlots; break;
      case 'f':
      case 'F':
      case 'e': addFile(op, argument); break;
      case 'g':
        checkResolve(stagingFolderPath(ids_[slot_]), argument);
        pending_.push_back({itemID(), std::string(argument), true, 0, {}, {}, 0});
        break;
      case 'o':
        if (!pending_.empty()) pending_.back().offset = number<std::int64_t>(argument);
        break;
      case 'i':
        if (!pending_.empty()) {
          pending_.back().id = pending_[static_cast<std::size_t>(number<std::int64_t>(argument)) % pending_.size()].id;
        }
        break;
      case 'U':
      case 'D': prepare(op == 'U', number<std::int64_t>(argument)); break;
      case 'c': sendChunk(numbers(argument)); break;
      case 'r': receiveChunk(numbers(argument)); break;
      case 'k':
      case 'K': complete(op == 'k'); break;
      case 's':
      case 'S': suspend(op == 's'); break;
      case 'x': cancel(); break;
      case 'b': browse(argument); break;
      case 'm': manifest(argument); break;
      case 'p': resolve(argument); break;
      case 'j': raw(argument); break;
      default: break;
    }
    if (std::string_view("UDckKxj").find(op) != std::string_view::npos) checkFolder();
  }

 private:
  static FileNameRules names() {
    return {tandrel::platform::canonicalComposition, tandrel::platform::localizedStandardLess};
  }

  Uuid itemID() const {
    Uuid id;
    id.bytes = {0x17, 0xE4, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(slot_),
                static_cast<std::uint8_t>(pending_.size())};
    return id;
  }

  void addFile(char op, std::string_view argument) {
    auto [size, path] = numberAndRest(argument);
    checkResolve(stagingFolderPath(ids_[slot_]), path);
    Item item{itemID(), std::string(path), false, size, {}, {}, static_cast<std::uint8_t>(pending_.size())};
    const Bytes content = size >= 0 && size <= kMaximumPatternBytes ? patternBytes(item.pattern, 0, size) : Bytes();
    item.sha256 = hexOf(tandrel::base::crypto::sha256(content));
    if (op == 'F') item.sha256[0] = item.sha256[0] == '0' ? '1' : '0';
    if (op == 'e') {
      for (char& c : item.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    pending_.push_back(std::move(item));
  }

  Transfer* current() {
    auto found = model_.find(slot_);
    return found == model_.end() ? nullptr : &found->second;
  }
  bool ownedElsewhere() {
    const Transfer* transfer = current();
    return !untracked_ && transfer && transfer->device != device_;
  }

  struct Result {
    std::optional<Bytes> payload;
    std::optional<std::string> error;
  };
  Result run(CompanionFileOperation operation, std::string_view payload) {
    CompanionFileCommand command;
    command.operation = operation;
    command.payload = Bytes(payload.begin(), payload.end());
    auto response = transfers_.handle(device_, command);
    // TANDREL_FUZZ_TRACE=1 shows each reply when replaying one input.
    static const bool trace = std::getenv("TANDREL_FUZZ_TRACE") != nullptr;
    if (trace) {
      std::fprintf(stderr, "%d by %s: %s\n", static_cast<int>(operation), device_.c_str(),
                   response.errorMessage ? response.errorMessage->c_str()
                                         : std::string(tandrel::base::asText(*response.payload)).substr(0, 120).c_str());
    }
    return {response.payload, response.errorMessage};
  }

  void prepare(bool isUpload, std::int64_t chunkByteCount) {
    Transfer transfer{ids_[slot_], device_, isUpload, chunkByteCount, std::move(pending_)};
    pending_.clear();
    const bool elsewhere = ownedElsewhere();
    auto result = run(CompanionFileOperation::prepare, prepareJson(transfer));
    if (elsewhere) check(result.error.has_value());
    if (result.error) {
      // A refused prepare of this device's own transfer may have removed
      // what was staged for it.
      if (!elsewhere) model_.erase(slot_);
      return;
    }
    model_[slot_] = std::move(transfer);
  }

  void sendChunk(const std::vector<std::int64_t>& arguments) {
    Transfer* transfer = current();
    if (!transfer || arguments.size() < 3 || transfer->items.empty()) return;
    const Item& item = transfer->items[static_cast<std::size_t>(arguments[0]) % transfer->items.size()];
    const std::int64_t offset = arguments[1];
    const std::int64_t length = std::clamp<std::int64_t>(arguments[2], 0, kMaximumChunkLength);
    if (offset < 0 || offset > item.byteCount || sentBytes_ + length > kMaximumSentBytes) return;
    sentBytes_ += length;
    const Bytes data = patternBytes(item.pattern, offset, length);
    WireChunk chunk{transfer->id, item.id, item.path, offset, data, hexOf(tandrel::base::crypto::sha256(data))};
    const Bytes payload = encodeWireReply(chunk);
    const bool elsewhere = ownedElsewhere();
    auto result = run(CompanionFileOperation::sendChunk, tandrel::base::asText(payload));
    if (elsewhere) {
      check(result.error.has_value());
    } else if (result.error) {
      model_.erase(slot_);  // most failures end the transfer
    }
  }

  void receiveChunk(const std::vector<std::int64_t>& arguments) {
    Transfer* transfer = current();
    if (!transfer || arguments.size() < 3 || transfer->items.empty()) return;
    const Item& item = transfer->items[static_cast<std::size_t>(arguments[0]) % transfer->items.size()];
    std::string payload = "{\"itemID\":\"" + upperUuid(item.id) + "\",\"maximumByteCount\":" +
                          std::to_string(arguments[2]) + ",\"offset\":" + std::to_string(arguments[1]) +
                          ",\"relativePath\":";
    appendEscaped(payload, item.path, false);
    payload += ",\"transferID\":\"" + upperUuid(transfer->id) + "\"}";
    const bool elsewhere = ownedElsewhere();
    auto result = run(CompanionFileOperation::receiveChunk, payload);
    if (elsewhere) {
      check(result.error.has_value());
      return;
    }
    if (!result.payload) return;
    auto chunk = decodeWireRequest<WireChunk>(*result.payload);
    check(chunk.hasValue());
    const std::string file = readFile(rootFolder() / "Shared" / item.path);
    check(chunk->offset == arguments[1] && chunk->offset < static_cast<std::int64_t>(file.size()));
    check(std::string_view(file).substr(static_cast<std::size_t>(chunk->offset), chunk->data.size()) ==
          tandrel::base::asText(chunk->data));
    check(chunk->sha256 == hexOf(tandrel::base::crypto::sha256(chunk->data)));
  }

  void complete(bool rightDigest) {
    Transfer* transfer = current();
    if (!transfer) return;
    const std::string digest = rightDigest ? hexOf(tandrel::base::crypto::sha256(tandrel::base::asBytes(
                                                 independentCanonicalJson(manifestOf(*transfer)))))
                                           : std::string(64, 'f');
    auto result = run(CompanionFileOperation::complete,
                      "{\"manifestSHA256\":\"" + digest + "\",\"transferID\":\"" + upperUuid(transfer->id) + "\"}");
    if (ownedElsewhere()) {
      check(result.error.has_value());
      return;
    }
    if (!untracked_) {
      if (rightDigest && result.error) check(*result.error != failure(CompanionFileServerError::manifestChecksumMismatch).description);
      if (result.payload && transfer->isUpload) checkCompleted(*transfer);
    }
    model_.erase(slot_);
  }

  void checkCompleted(const Transfer& transfer) {
    const fs::path folder = rootFolder() / completedFolderPath(transfer.id);
    for (const Item& item : transfer.items) {
      const fs::path path = folder / item.path;
      if (item.isFolder) {
        check(fs::is_directory(fs::symlink_status(path)));
        continue;
      }
      check(fs::is_regular_file(fs::symlink_status(path)));
      const std::string content = readFile(path);
      check(static_cast<std::int64_t>(content.size()) == item.byteCount);
      check(Bytes(content.begin(), content.end()) == patternBytes(item.pattern, 0, item.byteCount));
    }
  }

  void suspend(bool suspended) {
    run(CompanionFileOperation::suspend, std::string("{\"suspended\":") + (suspended ? "true" : "false") +
                                             ",\"transferID\":\"" + upperUuid(ids_[slot_]) + "\"}");
  }

  void cancel() {
    run(CompanionFileOperation::cancel, "{\"transferID\":\"" + upperUuid(ids_[slot_]) + "\"}");
    if (!ownedElsewhere()) model_.erase(slot_);
  }

  void browse(std::string_view path) {
    tandrel::protocol::CompanionFileBrowseRequest request;
    if (!path.empty()) request.relativePath = std::string(path);
    auto listing = transfers_.browse(request);
    for (const auto& entry : listing.entries) {
      check(!entry.name.empty() && entry.name[0] != '.');
      check(entry.id == stableItemID(entry.relativePath));
    }
  }

  void manifest(std::string_view argument) {
    auto [chunk, path] = numberAndRest(argument);
    tandrel::protocol::CompanionFileManifestRequest request;
    request.chunkByteCount = chunk;
    request.relativePaths = {std::string(path)};
    auto response = transfers_.makeManifest(request);
    for (const auto& item : response.items) {
      check(item.id == stableItemID(item.relativePath));
      if (item.sha256) {
        check(*item.sha256 == hexOf(tandrel::base::crypto::sha256(tandrel::base::asBytes(
                                  readFile(rootFolder() / "Shared" / item.relativePath)))));
      }
    }
  }

  void resolve(std::string_view argument) {
    if (argument.empty()) return;
    const char base = argument[0];
    std::string_view path = argument.substr(1);
    if (!path.empty() && path[0] == ' ') path.remove_prefix(1);
    checkResolve(base == '0' ? "Shared" : base == '1' ? "Incoming" : stagingFolderPath(ids_[slot_]), path);
  }

  // Every path of the script is resolved as an item of this transfer too.
  void checkResolve(const std::string& base, std::string_view path) {
    if (!opened_) {
      // resolve() looks at the folder's entries: an operation opens it.
      (void)transfers_.browse(tandrel::protocol::CompanionFileBrowseRequest{});
      opened_ = true;
    }
    auto resolved = transfers_.resolve(base, path);
    if (resolved) checkResolved(base, *resolved);
  }

  void raw(std::string_view argument) {
    static constexpr std::pair<std::string_view, CompanionFileOperation> kOperations[] = {
        {"prepare", CompanionFileOperation::prepare},   {"sendChunk", CompanionFileOperation::sendChunk},
        {"receiveChunk", CompanionFileOperation::receiveChunk}, {"complete", CompanionFileOperation::complete},
        {"suspend", CompanionFileOperation::suspend},   {"cancel", CompanionFileOperation::cancel},
    };
    const auto space = argument.find(' ');
    const std::string_view name = argument.substr(0, space);
    const std::string_view json = space == std::string_view::npos ? std::string_view() : argument.substr(space + 1);
    for (const auto& [known, operation] : kOperations) {
      if (known != name) continue;
      run(operation, json);
      untracked_ = true;
    }
  }

  CompanionFileTransfers transfers_;
  std::array<Uuid, kTransferSlots> ids_{};
  std::string device_ = "a";
  std::size_t slot_ = 0;
  std::vector<Item> pending_;
  std::map<std::size_t, Transfer> model_;
  std::int64_t sentBytes_ = 0;
  bool opened_ = false;
  bool untracked_ = false;  // a raw command may have changed any transfer
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)seededShared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  emptyIncoming();
  Run run;
  tandrel::fuzz::forEachLine(data, size, kMaximumLines, [&run](std::string_view line) { run.line(line); });
  return 0;
}
