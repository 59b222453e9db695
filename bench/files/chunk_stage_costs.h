#pragma once

#include <filesystem>

namespace tandrel::bench {

// Prints what one 4 MiB upload chunk costs in each step it goes through, on
// one core each, with the file writes on fresh pages (a new file region per
// repeat) as a real upload meets them.
void printChunkStageCosts(const std::filesystem::path& scratchFolder);

}  // namespace tandrel::bench
