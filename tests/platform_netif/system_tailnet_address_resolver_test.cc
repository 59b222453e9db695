/*
 * Checks which interface addresses the resolver lists, against real interfaces in a network
 * namespace made for the test. Interfaces are set up from outside with `ip -n`, while the resolver
 * runs on a short-lived thread that has entered the namespace, so the host's own addresses play no
 * part. The interfaces build up over a single test, so each expectation depends on the steps
 * before it. It needs root and the `ip` tool.
 */
#include "platform/netif/system_tailnet_address_resolver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

using network::LocalTailnetAddress;
using Addresses = std::vector<LocalTailnetAddress>;

// A network namespace of the test's own, deleted at the end.
class TestNamespace {
 public:
  // The process ID keeps parallel runs apart. Deleting first clears a namespace of the same name
  // that an interrupted run left behind.
  TestNamespace() : name_("tdl-pair-" + std::to_string(getpid())) {
    testing::runShell("ip netns delete " + name_ + " 2>/dev/null");
    ok_ = testing::runShell("ip netns add " + name_) == 0 && ip("link set lo up");
  }
  ~TestNamespace() { testing::runShell("ip netns delete " + name_ + " 2>/dev/null"); }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool ok() const { return ok_; }
  bool ip(const std::string& arguments) const {
    return testing::runShell("ip -n " + name_ + " " + arguments + " >/dev/null 2>&1") == 0;
  }

  // Runs `work` on a thread that has entered the namespace.
  template <class Work>
  auto inside(Work work) const {
    // If the thread cannot enter the namespace, this default value is returned and the test is
    // marked as failed.
    decltype(work()) result{};
    // setns moves only the calling thread, so the test's own thread stays in the host's namespace
    // and nothing has to be switched back.
    std::thread thread([&] {
      const std::string path = "/run/netns/" + name_;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter " << path;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      result = work();
    });
    // The thread writes result through a reference, so it must have ended before result is read.
    thread.join();
    return result;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

bool contains(const Addresses& list, const LocalTailnetAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

TEST(SystemTailnetAddressResolver, ReadsTheInterfacesOfANamespace) {
  TANDREL_REQUIRE_ROOT();
  TANDREL_REQUIRE_TOOL("ip");
  TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  SystemTailnetAddressResolver resolver;
  auto resolve = [&] { return ns.inside([&] { return resolver.localTailnetAddresses(); }); };

  EXPECT_EQ(resolve(), Addresses{});  // only loopback

  ASSERT_TRUE(ns.ip("tuntap add dev tailscale0 mode tun"));
  ASSERT_TRUE(ns.ip("link set tailscale0 up"));
  ASSERT_TRUE(ns.ip("addr add 100.101.1.2/32 dev tailscale0"));
  EXPECT_EQ(resolve(), (Addresses{{"100.101.1.2", "tailscale0"}}));

  ASSERT_TRUE(ns.ip("addr add fd7a:115c:a1e0::ab/128 dev tailscale0 nodad"));
  ASSERT_TRUE(ns.ip("addr add fe80::1/64 dev tailscale0 nodad"));
  // The interface is still listed once, with its IPv4 address: neither the fd7a address nor the
  // link-local one adds an entry.
  EXPECT_EQ(resolve(), (Addresses{{"100.101.1.2", "tailscale0"}}));

  // Not a tunnel of ours, and a tunnel that is down: never listed.
  ASSERT_TRUE(ns.ip("tuntap add dev eth7 mode tun"));
  ASSERT_TRUE(ns.ip("link set eth7 up"));
  ASSERT_TRUE(ns.ip("addr add 100.64.3.3/32 dev eth7"));
  ASSERT_TRUE(ns.ip("addr add fd7a:115c:a1e0::33/128 dev eth7 nodad"));
  ASSERT_TRUE(ns.ip("tuntap add dev tailscale5 mode tun"));
  ASSERT_TRUE(ns.ip("addr add 100.64.5.5/32 dev tailscale5"));
  EXPECT_EQ(resolve(), (Addresses{{"100.101.1.2", "tailscale0"}}));

  // A second tunnel with only an IPv6 address is listed after the IPv4 one.
  ASSERT_TRUE(ns.ip("tuntap add dev tailscale1 mode tun"));
  ASSERT_TRUE(ns.ip("link set tailscale1 up"));
  ASSERT_TRUE(ns.ip("addr add fd7a:115c:a1e0::9/128 dev tailscale1 nodad"));
  EXPECT_EQ(resolve(), (Addresses{{"100.101.1.2", "tailscale0"}, {"fd7a:115c:a1e0::9", "tailscale1"}}));

  // The candidates are the wider list: they include eth7, loopback and the link-local address with
  // its zone, but not tailscale5, which was never brought up.
  const auto candidates = ns.inside([] { return SystemTailnetAddressResolver::interfaceAddressCandidates(); });
  EXPECT_TRUE(contains(candidates, {"100.64.3.3", "eth7"}));
  EXPECT_TRUE(contains(candidates, {"127.0.0.1", "lo"}));
  EXPECT_TRUE(contains(candidates, {"fe80::1%tailscale0", "tailscale0"}));
  EXPECT_FALSE(contains(candidates, {"100.64.5.5", "tailscale5"}));

  ASSERT_TRUE(ns.ip("addr del fd7a:115c:a1e0::ab/128 dev tailscale0"));
  ASSERT_TRUE(ns.ip("link set tailscale1 down"));
  // tailscale1 disappears once its link is down, while losing an IPv6 address that was not listed
  // changes nothing for tailscale0.
  EXPECT_EQ(resolve(), (Addresses{{"100.101.1.2", "tailscale0"}}));
}

}  // namespace
}  // namespace tandrel::platform
