// The wake relay with its real datagram sender and interface list, run on a
// thread inside a network namespace of the test's own; a UDP socket of the
// test in a second namespace, across a veth pair, receives the packets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "capture/dedicated_thread_executor.h"
#include "platform/wake/companion_bsd_wake_datagram_sender.h"
#include "platform/wake/system_wake_interface_source.h"
#include "runtime/companion_wake_relay_service.h"
#include "support/netns_lab.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

using runtime::CompanionWakeRelayService;
// Ports below 1024 normally need privilege to bind, which the fixture's demand for root covers.
constexpr std::uint16_t kWakePort = 9;
// Must stay equal to the text "52:54:00:12:34:56" in the requests, since the expected payload is
// built from these bytes.
const runtime::WakeMACAddress kMAC = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// setns moves only the calling thread, so this belongs on a thread that may stay in the namespace,
// not on the test's own.
bool enterNamespace(const std::string& name) {
  base::UniqueFd fd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::setns(fd.get(), CLONE_NEWNET) == 0;
}

// A UDP socket bound to `address`:9, made in `ns` (it stays there).
base::UniqueFd receiverIn(const std::string& ns, const char* address) {
  base::UniqueFd socket;
  // A socket belongs to the namespace it was made in, whichever thread uses it later. A
  // short-lived thread therefore enters `ns` and makes it, while the test's thread stays where it
  // was. The join comes before `socket` is read; on any failure the descriptor returned is
  // invalid, which SetUp checks.
  std::thread([&] {
    if (!enterNamespace(ns)) return;
    base::UniqueFd made(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(kWakePort);
    inet_pton(AF_INET, address, &bound.sin_addr);
    if (made.valid() && ::bind(made.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) == 0) {
      socket = std::move(made);
    }
  }).join();
  return socket;
}

struct Received {
  base::Bytes bytes;
  std::string source;
};

// The next datagram, waiting up to 15 s; none when nothing comes.
std::optional<Received> receive(const base::UniqueFd& socket, int waitMs = 15000) {
  // The sockets are non-blocking, so this polls every 5 ms. The deadline is looked at only after a
  // failed read, so a wait of 0 still makes one attempt: it takes a datagram that is already
  // queued and otherwise returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    base::Bytes buffer(2048);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t count =
        ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count >= 0) {
      buffer.resize(static_cast<std::size_t>(count));
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      return Received{std::move(buffer), text};
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class WakeRelayNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    TANDREL_REQUIRE_TOOL("ip");
    host_ = lab_.add("h");
    peer_ = lab_.add("p");
    ASSERT_TRUE(lab_.run("ip link add veth-h netns " + host_ + " type veth peer name veth-p netns " + peer_));
    ASSERT_TRUE(lab_.ip(host_, "addr add 10.201.7.1/24 dev veth-h"));
    ASSERT_TRUE(lab_.ip(host_, "addr add 100.70.0.1/24 dev veth-h"));  // a subnet in the tailnet's range
    ASSERT_TRUE(lab_.ip(host_, "link set veth-h up"));
    ASSERT_TRUE(lab_.ip(host_, "route add default dev veth-h"));  // where the limited broadcast leaves
    ASSERT_TRUE(lab_.ip(peer_, "addr add 10.201.7.2/24 dev veth-p"));
    ASSERT_TRUE(lab_.ip(peer_, "addr add 100.70.0.2/24 dev veth-p"));
    ASSERT_TRUE(lab_.ip(peer_, "link set veth-p up"));
    ASSERT_TRUE(lab_.addTailnetInterface(host_, "tailscale0", {"100.101.1.2"})) << lab_.failures();

    // Bound to the wildcard address, the peer's socket receives unicast and broadcast packets
    // alike. The one on the host's loopback is there to show that a refused loopback target was
    // not sent to.
    peerReceiver_ = receiverIn(peer_, "0.0.0.0");
    hostLoopback_ = receiverIn(host_, "127.0.0.1");
    ASSERT_TRUE(peerReceiver_.valid() && hostLoopback_.valid());

    // Every relay runs on a thread that lives in the host namespace.
    std::promise<bool> entered;
    // The namespace is a property of the thread, so the move has to happen on the queue's own
    // thread, and before the service gets any work. Waiting for the promise ensures that and
    // brings back whether it succeeded.
    queue_->post([&] { entered.set_value(enterNamespace(host_)); });
    ASSERT_TRUE(entered.get_future().get());
    service_ = CompanionWakeRelayService::create(
        {queue_, std::make_shared<CompanionBSDWakeDatagramSender>(), std::make_shared<SystemWakeInterfaceSource>()});
  }

  // Asks for one packet with an allowlist holding exactly the requested target. Machine, MAC
  // address, destination and port therefore match, and a refusal must come from the destination
  // itself. The call blocks until the response arrives, which keeps the promise captured by
  // reference alive.
  protocol::CompanionWakeRelayResponse relay(const std::string& destination) {
    protocol::CompanionWakeRelayTargetAuthorization target{base::Uuid::random(), "52:54:00:12:34:56", destination,
                                                           kWakePort};
    auto allowlist = runtime::CompanionWakeRelayAllowlist::make({protocol::CompanionRequestID::random(), {target}});
    EXPECT_TRUE(allowlist.hasValue()) << destination;  // every destination here configures
    protocol::CompanionWakeRelayRequest request{protocol::CompanionRequestID::random(), target.targetMachineID,
                                                target.macAddress, destination, kWakePort};
    std::promise<protocol::CompanionWakeRelayResponse> answer;
    service_->relay({request, allowlist ? *allowlist : runtime::CompanionWakeRelayAllowlist(), lease_},
                    [&](protocol::CompanionWakeRelayResponse response) { answer.set_value(std::move(response)); });
    return answer.get_future().get();
  }

  // Members are destroyed in reverse order, so the lab goes last, after the sockets and this
  // fixture's references to the service and the queue.
  testing::NetnsLab lab_{"wk"};
  std::string host_;
  std::string peer_;
  base::UniqueFd peerReceiver_;
  base::UniqueFd hostLoopback_;
  std::shared_ptr<capture::DedicatedThreadExecutor> queue_ = std::make_shared<capture::DedicatedThreadExecutor>();
  std::shared_ptr<runtime::CompanionWakeRelaySessionLease> lease_ =
      std::make_shared<runtime::CompanionWakeRelaySessionLease>();
  std::shared_ptr<CompanionWakeRelayService> service_;
};

TEST_F(WakeRelayNamespaceTest, PacketReachesTheLocalSubnet) {
  // The magic packet is six 0xFF bytes followed by the MAC address sixteen times: 6 + 16 * 6 = 102
  // bytes, the byteCount expected below.
  base::Bytes expected(6, 0xFF);
  for (int repetition = 0; repetition < 16; ++repetition) expected.insert(expected.end(), kMAC.begin(), kMAC.end());

  // One host, the subnet's own broadcast address and the limited broadcast. Each packet is read
  // before the next is asked for, so a match cannot come from an earlier destination. The source
  // shows that the packet left with the address of the ordinary subnet, not with 100.70.0.1.
  for (const char* destination : {"10.201.7.2", "10.201.7.255", "255.255.255.255"}) {
    auto response = relay(destination);
    EXPECT_TRUE(response.acceptedByRelaySocket) << destination << ": " << response.errorMessage.value_or("");
    EXPECT_EQ(response.byteCount, 102) << destination;
    auto received = receive(peerReceiver_);
    ASSERT_TRUE(received) << destination;
    EXPECT_EQ(received->bytes, expected) << destination;
    EXPECT_EQ(received->source, "10.201.7.1") << destination;
  }
}

TEST_F(WakeRelayNamespaceTest, OtherDestinationsAreRefusedAndGetNothing) {
  // relay() also expects each of these to be accepted when the allowlist is made, so the refusal
  // below happens when the packet is requested, not at configuration.
  const char* refused[] = {
      "127.0.0.1",    // loopback
      "224.0.0.1",    // multicast
      "100.101.1.3",  // a tailnet peer
      "100.70.0.2",   // the tailnet's range, although attached
      "10.99.0.5",    // no attached subnet
      "10.201.7.1",   // this machine
      "10.201.7.0",   // the subnet's network address
      "0.0.0.0",
  };
  for (const char* destination : refused) {
    auto response = relay(destination);
    EXPECT_FALSE(response.acceptedByRelaySocket) << destination;
    EXPECT_EQ(response.errorMessage, "The Wake-on-LAN target is not authorized for this session.") << destination;
  }
  // A datagram that did go out would have arrived by the time this one does.
  EXPECT_TRUE(relay("10.201.7.2").acceptedByRelaySocket);
  // Exactly one datagram must be waiting, the one from the accepted request. Had a refused one
  // reached the peer, it would be queued ahead and the second read would find another.
  auto first = receive(peerReceiver_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, "10.201.7.1");
  EXPECT_FALSE(receive(peerReceiver_, 0));
  EXPECT_FALSE(receive(hostLoopback_, 0));
}

TEST_F(WakeRelayNamespaceTest, EndedLeaseSendsNothing) {
  // The gate keeps the queue's thread busy, so the request is made under a live lease but handled
  // only after the lease has ended. This fixes the order without sleeping and shows that the lease
  // is checked when the work runs, not just when it is handed over.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  queue_->post([opened] { opened.wait(); });  // the relay waits behind this
  std::promise<protocol::CompanionWakeRelayResponse> answer;
  protocol::CompanionWakeRelayTargetAuthorization target{base::Uuid::random(), "52:54:00:12:34:56", "10.201.7.2",
                                                         kWakePort};
  auto allowlist = *runtime::CompanionWakeRelayAllowlist::make({protocol::CompanionRequestID::random(), {target}});
  service_->relay({{protocol::CompanionRequestID::random(), target.targetMachineID, target.macAddress, "10.201.7.2",
                    kWakePort},
                   allowlist,
                   lease_},
                  [&](protocol::CompanionWakeRelayResponse response) { answer.set_value(std::move(response)); });
  // Must come before the gate opens; the other way round the relay could send first.
  lease_->end();
  gate.set_value();
  auto response = answer.get_future().get();
  EXPECT_EQ(response.errorMessage, "The Wake-on-LAN session is no longer active.");
  // The next session's packet is the first to arrive.
  lease_ = std::make_shared<runtime::CompanionWakeRelaySessionLease>();
  // A new lease is enough for the same service to send again, so ending one does not shut the
  // service down.
  EXPECT_TRUE(relay("10.201.7.255").acceptedByRelaySocket);
  ASSERT_TRUE(receive(peerReceiver_));
  EXPECT_FALSE(receive(peerReceiver_, 0));
}

}  // namespace
}  // namespace tandrel::platform
