#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.h"

namespace tandrel::testing {

// A device the app already knows, as its stored files hold it.
struct PairedDeviceFixture {
  base::Bytes devicePublicKey;
  base::Bytes sharedKey;
  std::string fingerprint;
};

// Writes a random device's shared key into the file secret store in
// `secretsFolder` and adds the device, named `name`, to the paired list of
// the defaults file `defaultsFile`. False in `written` when a write failed.
PairedDeviceFixture writePairedDeviceFixture(const std::filesystem::path& secretsFolder,
                                             const std::filesystem::path& defaultsFile, const std::string& name,
                                             bool& written);

}  // namespace tandrel::testing
