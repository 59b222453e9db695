#pragma once

#include <filesystem>
#include <string>

namespace tandrel::testing {

// The repository root (set by CTest; falls back to the working directory).
std::filesystem::path sourceDir();

// A fresh private directory, removed when the object dies.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// True when `tool` is on PATH (or is an absolute path that can run).
bool hasTool(const std::string& tool);
bool isRoot();

// Runs a command line through /bin/sh and returns its exit status; stdout
// goes to `output` when given. For tests that drive real peers only.
int runShell(const std::string& command, std::string* output = nullptr);
// `text` as one word of a /bin/sh command line (single-quoted).
std::string shellQuoted(const std::string& text);

// The whole file as text; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace tandrel::testing

// Skips the current test with a reason when a precondition is missing.
#define TANDREL_REQUIRE_TOOL(tool)                                         \
  do {                                                                     \
    if (!::tandrel::testing::hasTool(tool)) GTEST_SKIP() << "needs " << (tool) << " on PATH"; \
  } while (0)
#define TANDREL_REQUIRE_ROOT()                                             \
  do {                                                                     \
    if (!::tandrel::testing::isRoot()) GTEST_SKIP() << "needs root (network namespaces)"; \
  } while (0)
// Root for something other than network namespaces; `why` says what.
#define TANDREL_REQUIRE_ROOT_FOR(why)                                      \
  do {                                                                     \
    if (!::tandrel::testing::isRoot()) GTEST_SKIP() << "needs root (" << (why) << ")"; \
  } while (0)
