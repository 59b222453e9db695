#pragma once

#include <string>
#include <vector>

#include "support/test_environment.h"

namespace tandrel::testing {

// Network namespaces of one test, named after the test process so parallel
// runs never meet; every namespace (and with it its interfaces) is deleted
// when the lab dies. Needs root and `ip`.
class NetnsLab {
 public:
  explicit NetnsLab(std::string tag);
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab();

  // Adds a namespace with loopback up; returns its full name.
  std::string add(const std::string& suffix);

  // Runs a shell command line; on failure records it in failures().
  bool run(const std::string& command);
  // `ip -n <namespace> <arguments>`.
  bool ip(const std::string& ns, const std::string& arguments);

  // A TUN device named `name` (e.g. "tailscale0") carrying each address as
  // a host route (/32 or /128, no duplicate detection).
  bool addTailnetInterface(const std::string& ns, const std::string& name, const std::vector<std::string>& addresses);
  bool addAddress(const std::string& ns, const std::string& name, const std::string& address);

  // The prefix to run a command inside a namespace.
  static std::string exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

  const std::string& failures() const { return failures_; }

 private:
  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::string failures_;
};

}  // namespace tandrel::testing

// A tailnet device peer in a namespace of the test's own: root and `ip`
// for the namespace, python3 with cryptography for the peer.
#define TANDREL_REQUIRE_NETNS_DEVICE_PEER()                                                                  \
  do {                                                                                                       \
    TANDREL_REQUIRE_ROOT();                                                                                  \
    TANDREL_REQUIRE_TOOL("ip");                                                                              \
    TANDREL_REQUIRE_TOOL("/usr/bin/python3");                                                                \
    if (::tandrel::testing::runShell("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {       \
      GTEST_SKIP() << "needs python3-cryptography for the device peer";                                     \
    }                                                                                                        \
  } while (0)
