/*
 * Sends the documents, one per line, through the shell to the Python peer and hands back its
 * output lines, paired with the documents by position.
 */
#include "support/python_json_peer.h"

#include <fstream>
#include <sstream>

#include "support/test_environment.h"

namespace tandrel::testing {

std::optional<std::vector<std::string>> pythonCanonicalJson(const std::vector<std::string>& documents) {
  TempDir dir;
  const auto input = dir.path() / "documents.jsonl";
  {
    // The inner scope closes, and so flushes, the file before the shell reads it.
    std::ofstream out(input, std::ios::binary);
    for (const auto& document : documents) out << document << '\n';
    if (!out) return std::nullopt;
  }
  const auto script = sourceDir() / "tests" / "peers" / "json_peer.py";
  std::string output;
  if (runShell(std::string(kSystemPython) + " '" + script.string() + "' < '" + input.string() + "'", &output) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // A differing line count gives none, rather than answers shifted against their documents.
  if (lines.size() != documents.size()) return std::nullopt;
  return lines;
}

}  // namespace tandrel::testing
