#pragma once

#include <filesystem>
#include <string>

namespace tandrel::bench {

// The benchmark's scratch folder, removed when it fails: a gigabyte or more
// must not stay behind on a shared disk.
void removeOnFailure(const std::filesystem::path& scratch);

// Prints `what` and ends the process.
[[noreturn]] void fail(const std::string& what);

}  // namespace tandrel::bench
