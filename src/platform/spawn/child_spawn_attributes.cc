/*
 * Fixes the attributes once in the constructor and frees them in the destructor, so a pointer from
 * get() is good only while the object lives.
 */
#include "platform/spawn/child_spawn_attributes.h"

#include <signal.h>

namespace tandrel::platform {

ChildSpawnAttributes::ChildSpawnAttributes() {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  // The mask and the default set count only with these flags set.
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace tandrel::platform
