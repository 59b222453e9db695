/*
 * Joins a host namespace to a new device namespace with a veth pair and limits the rate at which
 * each end sends. The constructor stops at the first command that fails, so check ready() before
 * calling shape, which can be called again to change the rate.
 */
#include "latency/shaped_link.h"

#include <algorithm>

namespace tandrel::bench {
namespace {

constexpr const char* kHostEnd = "tdlink-h";
constexpr const char* kDeviceEnd = "tdlink-d";

}  // namespace

ShapedLink::ShapedLink(testing::NetnsLab& lab, const std::string& hostNamespace, const std::string& hostAddress,
                       const std::string& deviceAddress)
    : lab_(lab), hostNamespace_(hostNamespace), deviceNamespace_(lab.add("device")) {
  // The order matters: both ends must be up before routes can use them. A /32 address brings no
  // subnet route, so each side gets an explicit one to the other.
  ready_ = lab_.ip(hostNamespace_, std::string("link add ") + kHostEnd + " type veth peer name " + kDeviceEnd +
                                       " netns " + deviceNamespace_) &&
           lab_.ip(hostNamespace_, std::string("link set ") + kHostEnd + " up") &&
           lab_.ip(deviceNamespace_, std::string("link set ") + kDeviceEnd + " up") &&
           lab_.ip(deviceNamespace_, "addr add " + deviceAddress + "/32 dev " + kDeviceEnd) &&
           lab_.ip(deviceNamespace_, "route add " + hostAddress + "/32 dev " + kDeviceEnd) &&
           lab_.ip(hostNamespace_, "route add " + deviceAddress + "/32 dev " + kHostEnd);
}

// At 100 Mbit/s the bucket is 25,000 bytes; at 10 it would be 2,500, so the 8 KiB floor applies.
bool ShapedLink::shape(int megabitsPerSecond) {
  bool shaped = true;
  for (const auto& [ns, device] : {std::pair{hostNamespace_, kHostEnd}, std::pair{deviceNamespace_, kDeviceEnd}}) {
    const std::string tc = testing::NetnsLab::exec(ns) + "tc qdisc ";
    if (megabitsPerSecond == 0) {
      lab_.run(tc + "del dev " + device + " root 2>/dev/null || true");
      continue;
    }
    // A bucket of 2 ms at the rate (at least a few full frames): packets
    // leave at about the line rate, as on a real link, not in one burst.
    const int burstBytes = std::max(8 * 1024, megabitsPerSecond * 1'000'000 / 8 / 500);
    // The command stands left of the && so that a failure on the first end does not skip the
    // second.
    shaped = lab_.run(tc + "replace dev " + device + " root tbf rate " + std::to_string(megabitsPerSecond) +
                      "mbit burst " + std::to_string(burstBytes) + " latency 200ms") &&
             shaped;
  }
  return shaped;
}

}  // namespace tandrel::bench
