/*
 * Gives tests their surroundings: temporary folders, checks for tools and root, whole-file reads
 * and shell commands, whose exit status also tells hasTool() whether a bare name is found.
 */
#include "support/test_environment.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace tandrel::testing {

std::filesystem::path sourceDir() {
  if (const char* dir = std::getenv("TANDREL_SOURCE_DIR")) return dir;
  return std::filesystem::current_path();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-test-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's, so it needs a string of its own to change.
  char* made = mkdtemp(pattern.data());
  if (!made) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool hasTool(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  return runShell("command -v '" + tool + "' >/dev/null 2>&1") == 0;
}

bool isRoot() { return geteuid() == 0; }

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int runShell(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer{};
  std::size_t n;
  // Reads to the end even without `output`, so the command can finish writing before pclose()
  // waits for it.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    if (output) output->append(buffer.data(), n);
  }
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tandrel::testing
