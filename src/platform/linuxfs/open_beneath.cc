/*
 * Wraps the raw openat2 system call so that paths resolve strictly inside a given folder.
 */
#include "platform/linuxfs/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tandrel::platform {

// glibc 2.36 has no wrapper for openat2.
int openBeneath(int folder, const char* path, std::uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // Unlike open, openat2 fails with EINVAL when a mode is given but nothing is created. O_TMPFILE
  // contains the O_DIRECTORY bit, so all its bits are compared; otherwise a plain folder open
  // would match.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace tandrel::platform
