#include "support/netns_lab.h"

#include <unistd.h>

#include "support/companion_app_process.h"
#include "support/test_environment.h"

namespace tandrel::testing {

NetnsLab::NetnsLab(std::string tag) : prefix_("tl" + std::to_string(getpid()) + tag) {}

NetnsLab::~NetnsLab() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    runShell("ip netns delete " + *it + " >/dev/null 2>&1");
  }
}

std::string NetnsLab::add(const std::string& suffix) {
  std::string name = prefix_ + suffix;
  runShell("ip netns delete " + name + " >/dev/null 2>&1");
  if (run("ip netns add " + name)) {
    namespaces_.push_back(name);
    ip(name, "link set lo up");
    // The companion's port lies in Linux's ephemeral range: a client that
    // connects to it on its own address while nothing listens can be given
    // it as its source port, connect to itself and hold the port.
    run(exec(name) + "sh -c 'echo " + std::to_string(kDefaultPort) +
        " > /proc/sys/net/ipv4/ip_local_reserved_ports'");
  }
  return name;
}

bool NetnsLab::run(const std::string& command) {
  std::string output;
  int status = runShell(command + " 2>&1", &output);
  if (status == 0) return true;
  failures_ += command + " -> " + std::to_string(status) + ": " + output + "\n";
  return false;
}

bool NetnsLab::ip(const std::string& ns, const std::string& arguments) { return run("ip -n " + ns + " " + arguments); }

bool NetnsLab::addTailnetInterface(const std::string& ns, const std::string& name,
                                   const std::vector<std::string>& addresses) {
  if (!ip(ns, "tuntap add dev " + name + " mode tun") || !ip(ns, "link set " + name + " up")) return false;
  for (const auto& address : addresses) {
    if (!addAddress(ns, name, address)) return false;
  }
  return true;
}

bool NetnsLab::addAddress(const std::string& ns, const std::string& name, const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  return ip(ns, "addr add " + address + (v6 ? "/128" : "/32") + " dev " + name + (v6 ? " nodad" : ""));
}

}  // namespace tandrel::testing
