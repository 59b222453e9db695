/*
 * Keeps each secret as one file in a private folder and reaches it relative to a descriptor of
 * that folder, so the steps of one call all work on the same directory. Reading, deleting, listing
 * and clean-up treat a missing folder as an empty store; a write creates it. A write fills a
 * temporary file beside the target and renames it into place, and the clean-up removes temporaries
 * that never got that far.
 */
#include "platform/filestore/file_secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/expected_blocking.h"
#include "base/folder_names.h"
#include "base/uuid.h"

namespace tandrel::platform {

namespace {

using network::KeychainSecretStoreError;

// Larger values are not secrets of ours.
constexpr off_t kMaximumValueSize = 64 * 1024;

base::Unexpected<KeychainSecretStoreError> failed(int error) {
  return base::unexpected(KeychainSecretStoreError::operationFailed(error));
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUuidTextLength = 36;

// The random part gives two writers of the same account separate files, so neither can mix its
// bytes into the other's; the later rename wins.
std::string temporaryName(std::string_view account) {
  return "." + std::string(account) + "." + base::Uuid::random().text() + std::string(kTemporarySuffix);
}

// "." + a known account + "." + a UUID + ".tmp", as temporaryName makes them.
bool isTemporaryName(std::string_view name) {
  constexpr std::size_t kFixed = 1 + 1 + kUuidTextLength + kTemporarySuffix.size();
  if (name.size() <= kFixed || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view middle = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  // The UUID's length is fixed, so the separator is found by counting back from the end, and dots
  // inside the account do no harm. For the account "abc" the name has 45 characters, middle has 40
  // and dot is 3. The size check above demands at least 43, which keeps this subtraction from
  // wrapping and the account from being empty.
  const std::size_t dot = middle.size() - kUuidTextLength - 1;
  return middle[dot] == '.' && base::Uuid::parse(middle.substr(dot + 1)) &&
         network::isKnownSecretAccount(middle.substr(0, dot));
}

}  // namespace

// The descriptor comes back raw: the caller owns it and has to wrap or close it.
base::Expected<int, KeychainSecretStoreError> FileSecretStore::openFolder(bool create) const {
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ignored;
    std::filesystem::create_directories(folder_.parent_path(), ignored);
    // EEXIST is accepted because another process may create the folder in between; the second open
    // and the checks below then judge what is there.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return failed(errno);
  struct stat info {};
  // Checks the opened descriptor rather than the path, so the folder examined is the one later
  // used.
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return failed(EACCES);
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return failed(error);
  }
  return fd;
}

base::Expected<base::UniqueFd, KeychainSecretStoreError> FileSecretStore::existingFolder() const {
  auto folder = openFolder(false);
  if (folder) return base::UniqueFd(*folder);
  // Only ENOENT means that nothing is stored. Other failures stay errors, so an inaccessible
  // folder is not mistaken for an empty one.
  if (folder.error() == KeychainSecretStoreError::operationFailed(ENOENT)) return base::UniqueFd();
  return base::unexpected(folder.error());
}

base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> FileSecretStore::read(
    std::string_view account) const {
  if (!network::isKnownSecretAccount(account)) return failed(EINVAL);
  return base::expectingBlocking([&]() -> base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> {
    auto existing = existingFolder();
    if (!existing) return base::unexpected(existing.error());
    if (!existing->valid()) return std::optional<base::Bytes>();
    base::UniqueFd folder = std::move(*existing);
    const std::string name(account);
    base::UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
      if (errno == ENOENT) return std::optional<base::Bytes>();
      return failed(errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return failed(errno);
    if (!S_ISREG(info.st_mode) || info.st_size > kMaximumValueSize) {
      return base::unexpected(KeychainSecretStoreError::invalidStoredValue());
    }
    // The extra byte reveals growth: a file of 32 bytes gets a buffer of 33, and filling all 33
    // means it grew after fstat. Normally the loop ends at 32, when read returns 0.
    base::Bytes value(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (filled < value.size()) {
      ssize_t n = ::read(file.get(), value.data() + filled, value.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled > static_cast<std::size_t>(info.st_size)) {
      return base::unexpected(KeychainSecretStoreError::invalidStoredValue());  // grew while read
    }
    value.resize(filled);
    if (!network::isPlausibleStoredValue(account, value.size())) {
      return base::unexpected(KeychainSecretStoreError::invalidStoredValue());
    }
    return std::optional<base::Bytes>(std::move(value));
  });
}

base::Expected<void, KeychainSecretStoreError> FileSecretStore::write(base::ByteView data, std::string_view account) {
  if (!network::isKnownSecretAccount(account)) return failed(EINVAL);
  return base::expectingBlocking([&]() -> base::Expected<void, KeychainSecretStoreError> {
    auto folderFd = openFolder(true);
    if (!folderFd) return base::unexpected(folderFd.error());
    base::UniqueFd folder(*folderFd);
    const std::string name(account);
    const std::string temporary = temporaryName(name);
    base::UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return failed(errno);
    // The error is passed by value, so errno is taken before unlinkat can change it.
    auto abandon = [&](int error) {
      ::unlinkat(folder.get(), temporary.c_str(), 0);
      return failed(error);
    };
    // The umask can take bits away from the mode given to openat; this sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) return abandon(errno);
    if (!base::writeAll(file.get(), data)) return abandon(errno);
    // The data has to reach the disk before the rename, or a crash could leave the account's name
    // on an incomplete file.
    if (::fsync(file.get()) != 0) return abandon(errno);
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) return abandon(errno);
    // Makes the rename itself durable. On failure the new value is already in place and the
    // temporary name is gone, so there is nothing to abandon.
    if (::fsync(folder.get()) != 0) return failed(errno);
    return {};
  });
}

base::Expected<void, KeychainSecretStoreError> FileSecretStore::deleteItem(std::string_view account) {
  if (!network::isKnownSecretAccount(account)) return failed(EINVAL);
  return base::expectingBlocking([&]() -> base::Expected<void, KeychainSecretStoreError> {
    auto existing = existingFolder();
    if (!existing) return base::unexpected(existing.error());
    if (!existing->valid()) return {};
    base::UniqueFd folder = std::move(*existing);
    const std::string name(account);
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      // Deleting an item that does not exist counts as success, as does a missing folder above.
      if (errno == ENOENT) return {};
      return failed(errno);
    }
    if (::fsync(folder.get()) != 0) return failed(errno);
    return {};
  });
}

// The folder's regular files that carry an account name; temporaries of an
// interrupted write and anything else in the folder are no items.
base::Expected<std::vector<std::string>, KeychainSecretStoreError> FileSecretStore::accounts() const {
  return base::expectingBlocking([&]() -> base::Expected<std::vector<std::string>, KeychainSecretStoreError> {
    auto existing = existingFolder();
    if (!existing) return base::unexpected(existing.error());
    if (!existing->valid()) return std::vector<std::string>();
    base::UniqueFd folder = std::move(*existing);
    auto all = base::namesInFolder(folder.get());
    if (!all) return failed(all.error());
    std::vector<std::string> names;
    for (const std::string& name : *all) {
      struct stat info {};
      // A file that vanishes between the listing and this call is skipped rather than failing the
      // whole listing.
      if (network::isKnownSecretAccount(name) && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode)) {
        names.push_back(name);
      }
    }
    return names;
  });
}

void FileSecretStore::removeInterruptedWrites() {
  base::expectingBlocking([&] {
    auto existing = existingFolder();
    if (!existing || !existing->valid()) return;
    base::UniqueFd folder = std::move(*existing);
    auto names = base::namesInFolder(folder.get());
    if (!names) return;
    const auto oldest = std::chrono::system_clock::now() - kInterruptedWriteAge;
    bool removed = false;
    for (const std::string& name : *names) {
      struct stat info {};
      if (!isTemporaryName(name) || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      // The fraction of a second is dropped, so a file can look up to a second older than it is:
      // one changed at 100.9 counts as 100 and may go from 160.0 on.
      const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
      if (changed > oldest) continue;
      // The unlink stands first so that it runs for each old temporary; behind a true removed it
      // would be skipped.
      removed = ::unlinkat(folder.get(), name.c_str(), 0) == 0 || removed;
    }
    if (removed) ::fsync(folder.get());
  });
}

}  // namespace tandrel::platform
