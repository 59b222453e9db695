#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tandrel::platform {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS:
// `path` is resolved inside `folder` without "..", absolute names or any
// link, also one swapped in after a check. Adds O_CLOEXEC; retries EINTR.
// A descriptor, or -1 with errno set.
int openBeneath(int folder, const char* path, std::uint64_t flags, mode_t mode = 0);

}  // namespace tandrel::platform
