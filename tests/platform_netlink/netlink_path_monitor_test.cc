// The route socket reports address changes made by `ip` inside a namespace
// of the test's own, and nothing once cancelled.

#include "platform/netlink/netlink_path_monitor.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/asio/asio_executor.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(NetlinkPathMonitor, ReportsAddressChangesInItsNamespaceUntilCancelled) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  TANDREL_REQUIRE_TOOL("ip");
  testing::NetnsLab lab("netlink");
  const std::string ns = lab.add("paths");
  // The interface is in place before the monitor starts, without an address, so the first address
  // added below is a change the monitor can see.
  ASSERT_TRUE(lab.addTailnetInterface(ns, "tailscale0", {})) << lab.failures();

  IoThreadPool pool(1);
  // The socket belongs to the namespace of the thread that makes it.
  base::Expected<std::unique_ptr<app::NetworkPathMonitor>, std::string> made = base::unexpected(std::string());
  // A thread of its own enters the namespace, because setns affects only the caller and the test's
  // thread should stay outside. If entering fails, made keeps its initial error and the assertion
  // after the join stops the test.
  std::thread([&] {
    const int handle = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0) made = makeNetlinkPathMonitor(pool.context());
    if (handle >= 0) ::close(handle);
  }).join();
  ASSERT_TRUE(made) << made.error();
  auto monitor = std::move(*made);
  testing::NotificationCount reports;
  monitor->start([&] { reports.add(); });

  ASSERT_TRUE(lab.addAddress(ns, "tailscale0", "100.64.3.4")) << lab.failures();
  EXPECT_TRUE(reports.waitBeyond(0, 5s)) << "an added address is reported";
  // The count is read, not assumed to be 1, so the removal has to raise it beyond whatever the
  // addition produced.
  const int afterAdd = reports.count();
  ASSERT_TRUE(lab.ip(ns, "addr del 100.64.3.4/32 dev tailscale0")) << lab.failures();
  EXPECT_TRUE(reports.waitBeyond(afterAdd, 5s)) << "a removed address is reported";

  monitor->cancel();
  const int atCancel = reports.count();
  ASSERT_TRUE(lab.addAddress(ns, "tailscale0", "fd7a:115c:a1e0::9")) << lab.failures();
  // Passing means that the wait runs out, so this step takes the full 300 ms.
  EXPECT_FALSE(reports.waitBeyond(atCancel, 300ms)) << "nothing after cancel";
  // The monitor was made on the pool's context, so it is released before the pool is drained.
  monitor.reset();
  pool.drain();
}

}  // namespace
}  // namespace tandrel::platform
