/*
 * Unpacks a strict subset of the ustar format, regular files and folders, below an open folder.
 * unpackUstar reads the archive front to back in 512-byte blocks and checks a header before it
 * creates anything for it. makeParents, makeFolder and writeFile then do the work through
 * openBeneath, relative to the target folder. writeFile must consume the contents and their
 * padding exactly, since the next read expects a header. Files are synced as they are written and
 * folders at the end. After an error the entries already made stay, and the caller has to remove
 * them.
 */
#include "platform/update/ustar_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "platform/linuxfs/open_beneath.h"

namespace tandrel::platform {
namespace {

// Headers take one block, and file contents are padded to a multiple of it.
constexpr std::size_t kBlock = 512;
using Block = std::array<char, kBlock>;

base::Unexpected<UstarError> refuse(std::string message) { return base::unexpected(UstarError{std::move(message)}); }

base::Unexpected<UstarError> systemFailure(const char* what, int code) {
  return refuse(std::string(what) + ": " + std::strerror(code));
}

// Reads exactly out.size() bytes; false at a short end.
bool readExactly(int fd, char* out, std::size_t size, int& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An error of 0 means the input ended, so a caller can tell a short archive from a failed
      // read.
      error = got < 0 ? errno : 0;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string_view field(const Block& block, std::size_t offset, std::size_t length) {
  std::string_view text(block.data() + offset, length);
  // A value that fills its field has no NUL; find then gives npos and the full length is kept.
  return text.substr(0, text.find('\0'));
}

// An octal number, NUL or blank terminated; base-256 values are refused.
std::optional<std::uint64_t> octal(const Block& block, std::size_t offset, std::size_t length) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < length && block[offset + i] == ' ') ++i;
  std::size_t digits = 0;
  for (; i < length; ++i) {
    const char c = block[offset + i];
    if (c == '\0' || c == ' ') break;
    // The limit is checked before multiplying: the largest value let through, times 8 plus 7, is
    // exactly UINT64_MAX. A mode of "0000644" gives 420.
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  // A blank field is malformed, not zero.
  if (digits == 0) return std::nullopt;
  return value;
}

bool checksumMatches(const Block& block) {
  const auto stored = octal(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The stored sum was taken with its own eight bytes counted as blanks, so they are counted
    // that way here. The other bytes are added as unsigned values.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

// Recognises the end marker; unpacking stops at the first such block.
bool allZero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// Relative, no empty, "." or ".." component, no NUL or control characters.
std::optional<std::vector<std::string>> safeComponents(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "bin/a" the first round takes "bin" and moves start to 4, the second takes "a" and moves
  // it to 6, past the size of 5. A double slash yields an empty part and is refused.
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// With a count of 0 the result is ".", so the parent of a top-level entry is the target folder
// itself.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}

mode_t safeMode(std::uint64_t mode, bool folder) {
  // Owner bits as stored, others read and (for executables) execute.
  const mode_t owner = static_cast<mode_t>(mode & 0700) | S_IRUSR | S_IWUSR | (folder ? S_IXUSR : 0);
  // A file stored as 0640 becomes 0644, one stored as 0700 becomes 0755, and a folder stored as
  // 0500 becomes 0755. Group and others never get write permission.
  const mode_t others = (owner & S_IXUSR) ? 055 : 044;
  return owner | others;
}

// Makes the folder named by the first `count` parts (its parent must exist)
// unless it is there, and notes it to sync it at the end.
base::Expected<void, UstarError> makeFolder(int root, const std::vector<std::string>& parts, std::size_t count,
                                            mode_t mode, bool setMode, std::vector<std::string>& folders) {
  base::UniqueFd parent(openBeneath(root, joined(parts, count - 1).c_str(), O_PATH | O_DIRECTORY));
  if (!parent.valid()) return systemFailure("An archive entry’s folder cannot be opened", errno);
  // An existing name is accepted here; the open with O_DIRECTORY below fails if it is not a
  // folder.
  const bool made = ::mkdirat(parent.get(), parts[count - 1].c_str(), mode) == 0;
  if (!made && errno != EEXIST) return systemFailure("An archive folder cannot be made", errno);
  base::UniqueFd folder(openBeneath(root, joined(parts, count).c_str(), O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return systemFailure("An archive folder cannot be opened", errno);
  // The umask can take bits from mkdirat's mode, so the mode is set again. With setMode an
  // archive's own folder entry also overrides the 0755 of a folder made earlier as a parent;
  // without it an existing folder keeps its mode.
  if ((made || setMode) && ::fchmod(folder.get(), mode) != 0) {
    return systemFailure("An archive folder’s mode cannot be set", errno);
  }
  // A folder made as a parent and listed later appears twice and is merely synced twice.
  if (made || setMode) folders.push_back(joined(parts, count));
  return {};
}

// Folders an archive leaves out before a file or folder in them.
base::Expected<void, UstarError> makeParents(int root, const std::vector<std::string>& parts,
                                             std::vector<std::string>& folders) {
  // For "a/b/c" this makes "a" and then "a/b", each needing the one before; the last part is left
  // to the caller.
  for (std::size_t count = 1; count < parts.size(); ++count) {
    if (auto made = makeFolder(root, parts, count, 0755, false, folders); !made) return made;
  }
  return {};
}

base::Expected<void, UstarError> writeFile(int archiveFd, int root, const std::vector<std::string>& parts,
                                           std::uint64_t size, mode_t mode) {
  // O_EXCL: a name given twice refuses the archive instead of replacing.
  base::UniqueFd file(openBeneath(root, joined(parts, parts.size()).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!file.valid()) return systemFailure("An archive file cannot be created", errno);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t left = size;
  while (left > 0) {
    // Copying in pieces keeps memory at 64 KiB whatever size the header states.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    int error = 0;
    if (!readExactly(archiveFd, buffer.data(), chunk, error)) return refuse("The archive ends inside a file.");
    if (!base::writeAll(file.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), chunk))) {
      return systemFailure("An archive file cannot be written", errno);
    }
    left -= chunk;
  }
  // A file of 1300 bytes leaves 276 in its last block, so 236 bytes of padding follow. The outer
  // remainder turns 512 into 0 for a size such as 1024.
  const std::size_t padding = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
  int error = 0;
  if (padding && !readExactly(archiveFd, buffer.data(), padding, error)) return refuse("The archive ends inside a file.");
  // The file starts as 0600 and gets its final mode only once its contents are complete. fchmod is
  // not subject to the umask.
  if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
    return systemFailure("An archive file cannot be finished", errno);
  }
  return {};
}

}  // namespace

base::Expected<void, UstarError> unpackUstar(int archiveFd, int folderFd) {
  // The offset may stand anywhere, for example at the end after the archive was written through
  // the same descriptor.
  if (::lseek(archiveFd, 0, SEEK_SET) != 0) return systemFailure("The archive cannot be read", errno);
  std::vector<std::string> folders;  // by name, so a large tree holds no descriptors
  bool sawEntry = false;
  for (;;) {
    Block header{};
    int error = 0;
    if (!readExactly(archiveFd, header.data(), kBlock, error)) {
      return error ? systemFailure("The archive cannot be read", error) : refuse("The archive ends without its end marker.");
    }
    if (allZero(header)) break;
    // Comes before the other fields are used, so a damaged block or a lost position is noticed
    // here.
    if (!checksumMatches(header)) return refuse("An archive header’s checksum is wrong.");
    // The older GNU format has a blank after "ustar" and is refused by this test.
    if (field(header, 257, 6) != "ustar" || std::string_view(header.data() + 263, 2) != "00") {
      return refuse("The archive is not in the ustar format.");
    }
    std::string name(field(header, 0, 100));
    const std::string prefix(field(header, 345, 155));
    // A long path is split between two fields: prefix "a/b" and name "c" give "a/b/c". The joined
    // name is what gets checked.
    if (!prefix.empty()) name = prefix + "/" + name;
    const auto parts = safeComponents(name);
    if (!parts) return refuse("An archive entry has an unsafe name.");
    const auto mode = octal(header, 100, 8);
    const auto size = octal(header, 124, 12);
    if (!mode || !size) return refuse("An archive header is malformed.");
    // safeMode would drop these bits anyway; an archive that carries them is refused as a whole.
    if (*mode & (S_ISUID | S_ISGID)) return refuse("An archive entry has a set-id bit.");
    const char type = header[156];
    if (type == '5') {
      // Contents would otherwise be taken for the next header.
      if (*size != 0) return refuse("An archive folder has contents.");
      if (auto parents = makeParents(folderFd, *parts, folders); !parents) return parents;
      if (auto made = makeFolder(folderFd, *parts, parts->size(), safeMode(*mode, true), true, folders); !made) {
        return made;
      }
    } else if (type == '0' || type == '\0') {
      if (auto parents = makeParents(folderFd, *parts, folders); !parents) return parents;
      if (auto written = writeFile(archiveFd, folderFd, *parts, *size, safeMode(*mode, false)); !written) {
        return written;
      }
    } else {
      // Links, devices and extension headers all end here.
      return refuse("An archive entry is not a regular file or a folder.");
    }
    sawEntry = true;
  }
  // Reached without an entry when the first block is already the end marker.
  if (!sawEntry) return refuse("The archive is empty.");
  // Syncing waits until the last entry, so that it covers every name added to a folder along the
  // way.
  for (const auto& name : folders) {
    base::UniqueFd folder(openBeneath(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY));
    if (!folder.valid() || ::fsync(folder.get()) != 0) {
      return systemFailure("An archive folder cannot be synced", errno);
    }
  }
  // The target folder is not in the list, and the names at its top level need a sync as well.
  if (::fsync(folderFd) != 0) return systemFailure("The version folder cannot be synced", errno);
  return {};
}

}  // namespace tandrel::platform
