#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"

namespace tandrel::testing {

// Where the harness keeps everything it stores: the file secret store (the
// identity key and the devices' shared keys) and the user-defaults file
// (settings, paired devices, last stream start).
struct HarnessStatePaths {
  std::filesystem::path secretsFolder;  // <state>/secrets, 0700, one 0600 file per item
  std::filesystem::path defaultsFile;   // <state>/defaults.json
  std::filesystem::path transfersFolder;  // <state>/Tandrel Transfers, made by the file server
};

// Creates the folder (0700, parents as needed) when it is missing; an
// existing folder is used as it is. Fails with a readable reason when the
// path exists but is not a folder or cannot be made.
base::Expected<HarnessStatePaths, std::string> prepareStateFolder(const std::filesystem::path& folder);

}  // namespace tandrel::testing
