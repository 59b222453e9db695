/*
 * Searches the kernel's TCP tables, read as text, for a listening socket on the screen sharing
 * port. isListeningOnScreenSharingPort reads the IPv4 and then the IPv6 table and hands each to
 * procNetTcpListensOnScreenSharingPort. A match ends the search at once, and one usable table is
 * enough for a false.
 */
#include "platform/sysinfo/screen_sharing_port.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel::platform {
namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "0100007F:170C" → 0x170C; none when the field has no hexadecimal port.
std::optional<unsigned> localPort(std::string_view field) {
  auto colon = field.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= field.size()) return std::nullopt;
  unsigned port = 0;
  for (char c : field.substr(colon + 1)) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    // The range check comes before the multiplication, so the value stays at or below 0xfffff and
    // cannot wrap.
    if (digit < 0 || port > 0xffff) return std::nullopt;
    port = port * 16 + static_cast<unsigned>(digit);
  }
  return port;
}

}  // namespace

std::optional<bool> procNetTcpListensOnScreenSharingPort(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  // The heading row tells a real table from other text.
  if (!std::getline(lines, line) || line.find("local_address") == std::string::npos) return std::nullopt;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    // 5900 is 170C in the table (4096 + 1792 + 12). A field without a port gives none, which
    // matches nothing.
    if (state == kListenState && localPort(local) == kScreenSharingPort) return true;
  }
  return false;
}

std::optional<bool> isListeningOnScreenSharingPort(const std::filesystem::path& procRoot) {
  std::optional<bool> answer;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = readWhole(procRoot / table);
    if (!text) continue;
    auto listening = procNetTcpListensOnScreenSharingPort(*text);
    if (!listening) continue;
    if (*listening) return true;
    // Remembered only; the other table may still hold a listener.
    answer = false;
  }
  return answer;
}

}  // namespace tandrel::platform
