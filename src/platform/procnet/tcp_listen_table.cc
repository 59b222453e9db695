/*
 * Answers whether a TCP port has a listener by parsing the kernel's text tables.
 * isTcpPortListening reads each table whole and passes it to tcpTableListsListener, which walks
 * the lines after the header and stops at the first match. An IPv6 listener counts as much as an
 * IPv4 one.
 */
#include "platform/procnet/tcp_listen_table.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tandrel::platform {
namespace {

constexpr std::string_view kListenState = "0A";

// The next space-separated field of `line` from `position`.
std::string_view nextField(std::string_view line, std::size_t& position) {
  while (position < line.size() && line[position] == ' ') ++position;
  const std::size_t start = position;
  while (position < line.size() && line[position] != ' ') ++position;
  return line.substr(start, position - start);
}

}  // namespace

// Lines read "sl local_address rem_address st ...", the local address as
// hexadecimal "ADDRESS:PORT" and the state as two hexadecimal digits.
bool tcpTableListsListener(std::string_view table, std::uint16_t port) {
  // lineStart stays on the newline before the line to read, hence the + 1 and - 1 below. A table
  // without a newline has no entries, and the empty piece after a final newline fails the colon
  // test.
  std::size_t lineStart = table.find('\n');  // the header
  while (lineStart != std::string_view::npos && lineStart < table.size()) {
    const std::size_t lineEnd = table.find('\n', lineStart + 1);
    const std::string_view line =
        table.substr(lineStart + 1, (lineEnd == std::string_view::npos ? table.size() : lineEnd) - lineStart - 1);
    lineStart = lineEnd;
    std::size_t position = 0;
    nextField(line, position);  // sl
    const std::string_view local = nextField(line, position);
    nextField(line, position);  // rem_address
    const std::string_view state = nextField(line, position);
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos || state != kListenState) continue;
    unsigned value = 0;
    const std::string_view hex = local.substr(colon + 1);
    // For "0100007F:170C" the digits after the colon give 0x170C, which is 5900. Requiring the
    // parse to reach the end rejects fields with trailing characters.
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (error == std::errc() && end == hex.data() + hex.size() && value == port) return true;
  }
  return false;
}

bool isTcpPortListening(std::uint16_t port, const std::filesystem::path& procNet) {
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream file(procNet / table);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    if (tcpTableListsListener(text.str(), port)) return true;
  }
  return false;
}

}  // namespace tandrel::platform
