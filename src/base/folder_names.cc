/*
 * Lists a folder through a duplicated descriptor, which the directory stream owns once opened and
 * closes on every return.
 */
#include "base/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tandrel::base {

Expected<std::vector<std::string>, int> namesInFolder(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return unexpected(errno);
  DIR* opened = ::fdopendir(copy);
  if (!opened) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(copy);
    return unexpected(error);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, ::closedir);
  // A duplicate shares the offset of a folder read before.
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return unexpected(errno);
  return names;
}

}  // namespace tandrel::base
