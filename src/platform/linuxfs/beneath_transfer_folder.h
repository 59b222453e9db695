#pragma once

#include <filesystem>
#include <memory>

#include "files/transfer_file_system.h"

namespace tandrel::platform {

// The transfers folder on Linux: one descriptor of the folder, and every
// path below it opened with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS),
// so neither "..", an absolute link nor a link swapped in after a check can
// lead outside or through a link. Folders are made 0700, files 0600.
files::FileResult<std::unique_ptr<files::TransferFolder>> openBeneathTransferFolder(const std::filesystem::path& root,
                                                                                   files::RootOpening opening);

}  // namespace tandrel::platform
