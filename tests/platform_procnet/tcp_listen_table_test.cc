// The listening check reads the kernel's tables: a socket this test
// listens on is found, a connected one and other ports are not.

#include "platform/procnet/tcp_listen_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

// Ports are in hexadecimal: 170C is 5900, 170D is 5901 and E6E6 is 59110. State 0A marks a
// listener, 01 an established connection.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:170C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 0100007F:E6E6 0100007F:170D 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n";

TEST(TcpListenTable, OnlyListeningSocketsOnThePortCount) {
  EXPECT_TRUE(tcpTableListsListener(kTable, 5900));
  EXPECT_FALSE(tcpTableListsListener(kTable, 5901)) << "an established peer port is no listener";
  EXPECT_FALSE(tcpTableListsListener(kTable, 59110)) << "0xE6E6 is established, not listening";
  EXPECT_FALSE(tcpTableListsListener("", 5900));
  EXPECT_FALSE(tcpTableListsListener("header only\n", 5900));
  // The last row has state 0A but no readable port, so it counts for nothing.
  EXPECT_FALSE(tcpTableListsListener("h\n   0: garbage\n   1: 0:zz 0:0 0A\n", 5900));
}

TEST(TcpListenTable, FindsARealListenerInBothTables) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then tells which.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::close(socket);
      // Skipping ends the whole test, not just this round. IPv4 comes first, so a machine without
      // IPv6 loopback has still checked it.
      GTEST_SKIP() << "no loopback for this family";
    }
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    // A bound socket already has its port, so this shows that the state decides, not the port
    // being taken.
    EXPECT_FALSE(isTcpPortListening(port)) << "bound, not yet listening";
    ASSERT_EQ(::listen(socket, 1), 0);
    EXPECT_TRUE(isTcpPortListening(port));
    ::close(socket);
    EXPECT_FALSE(isTcpPortListening(port));
  }
}

TEST(TcpListenTable, MissingTablesMeanNoListener) {
  testing::TempDir empty;
  // The second argument replaces the folder the tables are read from. Without tables the answer is
  // false rather than an error; with `tcp6` alone it is true, so a missing `tcp` must not end the
  // search. The temporary stream is closed at the end of its statement, before the table is read.
  EXPECT_FALSE(isTcpPortListening(5900, empty.path()));
  std::ofstream(empty.path() / "tcp6") << kTable;
  EXPECT_TRUE(isTcpPortListening(5900, empty.path()));
}

}  // namespace
}  // namespace tandrel::platform
