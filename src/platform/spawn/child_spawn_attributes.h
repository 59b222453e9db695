#pragma once

#include <spawn.h>

namespace tandrel::platform {

// Spawn attributes that start a child with an empty signal mask and every
// signal at its default disposition: the app blocks its stop signals for
// its signal descriptor and ignores SIGPIPE, and no child may inherit that.
class ChildSpawnAttributes {
 public:
  ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;
  ~ChildSpawnAttributes();

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace tandrel::platform
