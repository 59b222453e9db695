#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "files/companion_file_server.h"

namespace tandrel::platform {

// The file server over the Linux transfers folder, with ICU's canonical
// composition for comparing names and the file browser's order for sorting
// them. Both executors must outlive the server and its posted work.
std::shared_ptr<files::CompanionFileServer> makeLinuxCompanionFileServer(
    base::Executor& queue, base::Executor& main, std::optional<std::filesystem::path> root = std::nullopt);

}  // namespace tandrel::platform
