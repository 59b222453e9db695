/*
 * Tests whether something listens on the screen sharing port, as read from text in the format of
 * /proc/net/tcp. The first test passes single tables as strings; the second writes the IPv4 and
 * IPv6 tables into a temporary tree and checks the combined answer. An empty result means that no
 * table could be read, which differs from a table without a listener.
 */
#include "platform/sysinfo/screen_sharing_port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one row in which only the local address and the state vary; the remote end is all zeros,
// as for a listening socket.
std::string row(const char* local, const char* state) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

// Ports are in hexadecimal: 170C is 4096 + 1792 + 12 = 5900, 170D is 5901 and 0016 is 22. State 0A
// is listening and 01 is established. In the remote port row the local port is 9C40, or 40000, so
// a match on 170C anywhere in the line would wrongly give true.
TEST(ScreenSharingPort, ReadsListeningRowsOfOneTable) {
  struct Case {
    const char* name;
    std::string table;
    std::optional<bool> listening;
  } cases[] = {
      {"any address", kHeader + row("00000000:170C", "0A"), true},
      {"loopback, lower case", kHeader + row("0100007F:170c", "0A"), true},
      {"IPv6 any", kHeader + row("00000000000000000000000000000000:170C", "0A"), true},
      {"connected, not listening", kHeader + row("00000000:170C", "01"), false},
      {"another port", kHeader + row("00000000:170D", "0A") + row("00000000:0016", "0A"), false},
      {"remote port 5900 only", kHeader + std::string("   0: 0100007F:9C40 0100007F:170C 0A 0 0 0 0 0 1 0\n"), false},
      {"empty table", kHeader, false},
      {"not a table", "hello\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(procNetTcpListensOnScreenSharingPort(c.table), c.listening);
  }
}

TEST(ScreenSharingPort, CombinesBothTablesOfAProcTree) {
  struct Case {
    const char* name;
    std::optional<std::string> tcp;
    std::optional<std::string> tcp6;
    std::optional<bool> listening;
  } cases[] = {
      {"IPv4 listener", kHeader + row("00000000:170C", "0A"), std::string(kHeader), true},
      {"IPv6 listener only", std::string(kHeader), kHeader + row("00000000000000000000000000000000:170C", "0A"), true},
      {"neither", std::string(kHeader), std::string(kHeader), false},
      {"no IPv6 table", std::string(kHeader), std::nullopt, false},
      {"no tables", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    std::filesystem::create_directories(proc.path() / "net");
    // An empty optional leaves the file out altogether, unlike a table that holds just the header.
    if (c.tcp) std::ofstream(proc.path() / "net/tcp") << *c.tcp;
    if (c.tcp6) std::ofstream(proc.path() / "net/tcp6") << *c.tcp6;
    EXPECT_EQ(isListeningOnScreenSharingPort(proc.path()), c.listening);
  }
}

}  // namespace
}  // namespace tandrel::platform
