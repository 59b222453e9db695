/*
 * Keeps one process-wide scratch path, empty until removeOnFailure sets it; fail deletes that
 * folder itself because std::_Exit runs no destructors, so a caller's temporary-folder object
 * would not.
 */
#include "bench_failure.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tandrel::bench {
namespace {
std::filesystem::path& scratchFolder() {
  static std::filesystem::path folder;
  return folder;
}
}  // namespace

void removeOnFailure(const std::filesystem::path& scratch) { scratchFolder() = scratch; }

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_file_transfer: %s\n", what.c_str());
  std::error_code ignored;
  if (!scratchFolder().empty()) std::filesystem::remove_all(scratchFolder(), ignored);
  std::_Exit(1);
}

}  // namespace tandrel::bench
