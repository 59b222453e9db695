/*
 * Closes a held descriptor on destruction or replacement, and writes whole buffers through a
 * descriptor the caller keeps.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tandrel::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaving -1 behind marks the object empty, so a moved-from one closes nothing.
int UniqueFd::release() { return std::exchange(fd_, -1); }

bool writeAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace tandrel::base
