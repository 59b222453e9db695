#pragma once

#include <poll.h>

namespace tandrel::platform {

// Whether a timer descriptor became readable within 10 s.
inline bool waitReadable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 10'000) == 1;
}

}  // namespace tandrel::platform
