#pragma once

#include <string>

#include "base/expected.h"

namespace tandrel::platform {

struct UstarError {
  std::string message;
  bool operator==(const UstarError&) const = default;
};

// Unpacks an uncompressed POSIX ustar archive read from `archiveFd` (from
// its start) into the empty folder `folderFd`. Only regular files and
// folders with relative names are accepted: an absolute name, a ".."
// component, a link, a device, a FIFO, a set-id bit, an extension header or
// a bad checksum refuses the whole archive at that entry. Every path is
// opened beneath the folder without following links; files are created
// exclusively and fsynced, as are the folders. Permissions keep only the
// owner's bits and read/execute for others. On a refusal what was written
// stays for the caller to remove.
base::Expected<void, UstarError> unpackUstar(int archiveFd, int folderFd);

}  // namespace tandrel::platform
