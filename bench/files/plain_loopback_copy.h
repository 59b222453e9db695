#pragma once

#include <filesystem>

namespace tandrel::bench {

// Copies `from` through a plain loopback socket to a reader that writes
// `to` and syncs it; the seconds it took.
double plainLoopbackCopy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tandrel::bench
