// The Wake-on-LAN allowlist, the destinations a packet may go to, and the
// relay service over a recording sender.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/runtime/fake_wake_relay_neighbours.h"
#include "runtime/companion_wake_relay_service.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionWakeRelayAllowlistCommand;
using protocol::CompanionWakeRelayRequest;
using protocol::CompanionWakeRelayTargetAuthorization;
using Kind = CompanionWakeRelayError::Kind;

// The bytes behind each valid spelling in these tests, and behind the default of target().
const WakeMACAddress kAddress = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string text(Kind kind) { return CompanionWakeRelayError::of(kind).errorDescription(); }

// Each call draws a new machine ID, so two default targets are different entries although address,
// destination and port are the same.
CompanionWakeRelayTargetAuthorization target(std::string mac = "aa:bb:cc:dd:ee:ff",
                                             std::string address = "192.168.1.255", std::uint16_t port = 9) {
  return {base::Uuid::random(), std::move(mac), std::move(address), port};
}

// Copies each field of the target, giving a request that matches it exactly; the tests then change
// one field at a time.
CompanionWakeRelayRequest requestFor(const CompanionWakeRelayTargetAuthorization& authorization) {
  return {protocol::CompanionRequestID::random(), authorization.targetMachineID, authorization.macAddress,
          authorization.destinationIPv4Address, authorization.port};
}

// Returns nullopt when the list is accepted, otherwise the text of the error that turned the whole
// list down.
std::optional<std::string> configurationError(const std::vector<CompanionWakeRelayTargetAuthorization>& targets) {
  auto made = CompanionWakeRelayAllowlist::make({protocol::CompanionRequestID::random(), targets});
  if (made) return std::nullopt;
  return made.error().errorDescription();
}

TEST(CompanionWakeRelayErrorTest, Texts) {
  // The number is put into the text as it is, a negative one included.
  EXPECT_EQ(CompanionWakeRelayError::socketFailure(13).errorDescription(), "The Wake-on-LAN socket failed (13).");
  EXPECT_EQ(CompanionWakeRelayError::socketFailure(-1).errorDescription(), "The Wake-on-LAN socket failed (-1).");
  EXPECT_EQ(text(Kind::invalidMACAddress), "The Wake-on-LAN MAC address is invalid.");
  EXPECT_EQ(text(Kind::invalidIPv4Address), "The Wake-on-LAN IPv4 destination is invalid.");
  EXPECT_EQ(text(Kind::invalidPort), "The Wake-on-LAN port is invalid.");
  EXPECT_EQ(text(Kind::allowlistTooLarge), "The Wake-on-LAN allowlist exceeds the allowed limit.");
  EXPECT_EQ(text(Kind::duplicateTarget), "The Wake-on-LAN allowlist contains a duplicate target.");
  EXPECT_EQ(text(Kind::targetNotAuthorized), "The Wake-on-LAN target is not authorized for this session.");
  EXPECT_EQ(text(Kind::sessionNoLongerActive), "The Wake-on-LAN session is no longer active.");
}

TEST(CompanionWakeRelayParsingTest, HardwareAddressForms) {
  // White space around the address is dropped, and colons and hyphens may stand anywhere, mixed or
  // doubled. Dots and inner spaces are refused. What is left must be exactly twelve hex digits, so
  // "+a" fails although common number parsers would take the sign.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {" AA:BB:CC:DD:EE:FF \n", true}, {"aa-bb-cc-dd-ee-ff", true}, {"aabbccddeeff", true},
      {"aA:bB-Cc:dD::eEfF", true},      {"aabb.ccdd.eeff", false},   {"AA:BB:CC:DD:EE", false},
      {"AA:BB:CC:DD:EE:FF:00", false},  {"gg:bb:cc:dd:ee:ff", false}, {"+a:bb:cc:dd:ee:ff", false},
      {"aa bb cc dd ee ff", false},     {"", false},
  };
  for (const auto& row : cases) {
    auto parsed = parseWakeMACAddress(row.text);
    ASSERT_EQ(parsed.hasValue(), row.valid) << row.text;
    if (row.valid) {
      // The valid rows are all spellings of one address, so a single constant checks them.
      EXPECT_EQ(*parsed, kAddress) << row.text;
    } else {
      EXPECT_EQ(parsed.error().errorDescription(), text(Kind::invalidMACAddress));
    }
  }
}

TEST(CompanionWakeRelayParsingTest, IPv4DestinationForms) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"192.168.1.255", true}, {"10.0.0.7", true},       {"255.255.255.255", true}, {"0.0.0.0", true},
      {"192.168.1", false},    {"fe80::1", false},       {"192.168.001.2", false},  {"192.168.1.256", false},
      {" 192.168.1.2", false}, {"192.168.1.2 ", false},  {"0x7f.0.0.1", false},     {"", false},
  };
  for (const auto& row : cases) {
    auto valid = validateWakeIPv4Address(row.text);
    EXPECT_EQ(valid.hasValue(), row.valid) << row.text;
    if (!row.valid) {
      EXPECT_EQ(valid.error().errorDescription(), text(Kind::invalidIPv4Address));
    }
  }
}

TEST(CompanionWakeRelayAllowlistTest, Limits) {
  std::vector<CompanionWakeRelayTargetAuthorization> targets;
  // 64 entries are accepted and the 65th tips the list over. The random machine IDs keep the
  // duplicate check from failing first.
  for (int index = 0; index < 64; ++index) targets.push_back(target());
  EXPECT_EQ(configurationError(targets), std::nullopt);
  targets.push_back(target());
  EXPECT_EQ(configurationError(targets), text(Kind::allowlistTooLarge));

  auto first = target();
  auto repeated = target("11:22:33:44:55:66", "10.0.0.2", 7);
  // Only the machine ID is made equal while address, destination and port all differ, so the ID
  // alone decides what a duplicate is.
  repeated.targetMachineID = first.targetMachineID;
  EXPECT_EQ(configurationError({first, repeated}), text(Kind::duplicateTarget));

  EXPECT_EQ(configurationError({target("aa:bb:cc:dd:ee:ff", "192.168.1.255", 0)}), text(Kind::invalidPort));
  // Ports 7 and 9 pass, and two machines may share one hardware address and destination.
  EXPECT_EQ(configurationError({target("aa:bb:cc:dd:ee:ff", "192.168.1.255", 7), target()}), std::nullopt);
  EXPECT_EQ(configurationError({target("aabb.ccdd.eeff")}), text(Kind::invalidMACAddress));
  // One bad entry rejects the list even when a valid one comes before it.
  EXPECT_EQ(configurationError({target(), target("aa:bb:cc:dd:ee:ff", "192.168.1")}), text(Kind::invalidIPv4Address));
  // An empty list is a valid configuration, not an error.
  EXPECT_EQ(configurationError({}), std::nullopt);
}

TEST(CompanionWakeRelayAllowlistTest, KeepsTheTargetAsSent) {
  auto authorization = target(" AA-BB-CC-DD-EE-FF ", "192.168.1.255", 9);
  auto allowlist = CompanionWakeRelayAllowlist::make({protocol::CompanionRequestID::random(), {authorization}});
  ASSERT_TRUE(allowlist.hasValue());
  ASSERT_EQ(allowlist->targetsByID().size(), 1u);
  // The hardware address is stored as its six bytes, without the spaces and hyphens it was sent
  // with, while the IPv4 destination stays text. The machine ID is the key.
  EXPECT_EQ(allowlist->targetsByID().at(authorization.targetMachineID),
            (CompanionWakeRelayAllowlist::Target{kAddress, "192.168.1.255", 9}));
}

TEST(CompanionWakeRelayAllowlistTest, AuthorizesOnlyAnExactMatch) {
  auto authorization = target("aa:bb:cc:dd:ee:ff", "192.168.1.255", 9);
  auto allowlist = *CompanionWakeRelayAllowlist::make({protocol::CompanionRequestID::random(), {authorization}});
  auto request = requestFor(authorization);
  EXPECT_TRUE(allowlist.authorizes(request));

  struct Case {
    const char* name;
    void (*change)(CompanionWakeRelayRequest&);
    bool authorized;
  };
  const Case cases[] = {
      {"other address form", [](CompanionWakeRelayRequest& r) { r.macAddress = "AA-BB-CC-DD-EE-FF"; }, true},
      {"bare address", [](CompanionWakeRelayRequest& r) { r.macAddress = "aabbccddeeff"; }, true},
      {"other port", [](CompanionWakeRelayRequest& r) { r.port = 7; }, false},
      {"other address", [](CompanionWakeRelayRequest& r) { r.macAddress = "aa:bb:cc:dd:ee:fe"; }, false},
      {"invalid address", [](CompanionWakeRelayRequest& r) { r.macAddress = "aa:bb"; }, false},
      {"IPv4 written otherwise", [](CompanionWakeRelayRequest& r) { r.destinationIPv4Address = "192.168.01.255"; },
       false},
      {"other IPv4", [](CompanionWakeRelayRequest& r) { r.destinationIPv4Address = "192.168.1.2"; }, false},
      {"other machine", [](CompanionWakeRelayRequest& r) { r.targetMachineID = base::Uuid::random(); }, false},
  };
  for (const auto& row : cases) {
    // Each row changes a fresh copy, so exactly one field differs from the authorized request.
    auto changed = request;
    row.change(changed);
    EXPECT_EQ(allowlist.authorizes(changed), row.authorized) << row.name;
  }
  // A list that was never configured authorizes nothing.
  EXPECT_FALSE(CompanionWakeRelayAllowlist().authorizes(request));
}

TEST(CompanionWakeDestinationPolicyTest, OnlyAttachedLocalSubnets) {
  const std::vector<AttachedIPv4Subnet> subnets = {
      {"lo", {127, 0, 0, 1}, 8},
      {"eth0", {192, 168, 1, 20}, 24},
      {"p2p0", {10, 9, 0, 0}, 31},
      {"vpn0", {10, 8, 0, 5}, 32},
      {"tailscale0", {100, 101, 1, 2}, 32},
      {"tailscale1", {10, 50, 0, 1}, 24},    // a tailnet interface with another range
      {"cgnat0", {100, 70, 0, 1}, 24},       // the tailnet range on another interface
  };
  const struct {
    base::IPv4Bytes destination;
    bool permitted;
  } cases[] = {
      {{255, 255, 255, 255}, true},  // limited broadcast
      {{192, 168, 1, 255}, true},    // subnet broadcast
      {{192, 168, 1, 7}, true},      // a host of the subnet
      {{192, 168, 1, 0}, false},     // the subnet's own network address
      {{192, 168, 1, 20}, false},    // this machine
      {{192, 168, 2, 7}, false},     // not attached
      {{10, 9, 0, 1}, true},         // the other end of a /31
      {{10, 8, 0, 6}, false},        // beyond a /32
      {{10, 50, 0, 9}, false},       // behind a tailnet interface
      {{100, 70, 0, 2}, false},      // tailnet range
      {{100, 101, 1, 3}, false},     // tailnet peer
      {{127, 0, 0, 53}, false},      // loopback
      {{0, 0, 0, 0}, false},         // this network
      {{224, 0, 0, 1}, false},       // multicast
      {{239, 255, 255, 250}, false}, // multicast
      {{240, 0, 0, 1}, false},       // reserved
      {{8, 8, 8, 8}, false},         // the Internet
  };
  for (const auto& row : cases) {
    // The casts make the bytes print as numbers; streamed as they are, they would appear as
    // characters.
    EXPECT_EQ(isPermittedWakeDestination(row.destination, subnets), row.permitted)
        << int(row.destination[0]) << "." << int(row.destination[1]) << "." << int(row.destination[2]) << "."
        << int(row.destination[3]);
  }
  // The limited broadcast address is allowed even with no subnet attached; a host address needs
  // one that contains it.
  EXPECT_TRUE(isPermittedWakeDestination({255, 255, 255, 255}, {}));
  EXPECT_FALSE(isPermittedWakeDestination({192, 168, 1, 7}, {}));
}

class CompanionWakeRelayServiceTest : public ::testing::Test {
 protected:
  CompanionWakeRelayServiceTest() {
    service_ = CompanionWakeRelayService::create(
        {std::shared_ptr<base::Executor>(&queue_, [](base::Executor*) {}), sender_,
         std::make_shared<testing::FakeWakeInterfaceSource>(
             std::vector<AttachedIPv4Subnet>{{"eth0", {192, 168, 1, 20}, 24}})});
  }

  // Sends one request and drains the queue until the answer is there. The callback writes to a
  // local variable, which works because the queue is emptied before this returns.
  protocol::CompanionWakeRelayResponse relay(const CompanionWakeRelayRequest& request,
                                             const CompanionWakeRelayAllowlist& allowlist) {
    std::optional<protocol::CompanionWakeRelayResponse> response;
    service_->relay({request, allowlist, lease_}, [&](protocol::CompanionWakeRelayResponse answer) {
      // The answer has to arrive on the service's queue, not on whichever thread did the sending.
      EXPECT_TRUE(queue_.isCurrent());
      response = std::move(answer);
    });
    EXPECT_FALSE(response);  // never inside the call
    queue_.runUntilIdle();
    EXPECT_TRUE(response);
    // A missing answer was already recorded as a failure above; the default response lets the test
    // go on instead of reading an empty optional.
    return response.value_or(protocol::CompanionWakeRelayResponse{});
  }

  // Builds a list with one target and takes the result unchecked, so the target must be well
  // formed.
  static CompanionWakeRelayAllowlist allowing(const CompanionWakeRelayTargetAuthorization& authorization) {
    return *CompanionWakeRelayAllowlist::make({protocol::CompanionRequestID::random(), {authorization}});
  }

  // Declared first and so destroyed last, after the service that holds a pointer to it.
  base::ManualExecutor queue_;
  std::shared_ptr<testing::FakeWakeDatagramSender> sender_ = std::make_shared<testing::FakeWakeDatagramSender>();
  // Shared by all relay() calls of a test; once ended, it makes the requests that follow fail.
  std::shared_ptr<CompanionWakeRelaySessionLease> lease_ = std::make_shared<CompanionWakeRelaySessionLease>();
  std::shared_ptr<CompanionWakeRelayService> service_;
};

TEST_F(CompanionWakeRelayServiceTest, SendsTheMagicPacket) {
  auto authorization = target("aa:bb:cc:dd:ee:ff", "192.168.1.255", 9);
  auto request = requestFor(authorization);
  // Spelled differently from the allowlist entry, so the request has to be matched and the packet
  // built from the parsed bytes.
  request.macAddress = "AA-BB-CC-DD-EE-FF";
  auto response = relay(request, allowing(authorization));
  // The byte count is 6 + 16 × 6 = 102: six bytes of 0xFF, then the hardware address sixteen
  // times.
  EXPECT_EQ(response, (protocol::CompanionWakeRelayResponse{request.requestID, request.targetMachineID, true, 102,
                                                            std::nullopt}));
  base::Bytes expected(6, 0xFF);
  for (int repetition = 0; repetition < 16; ++repetition) expected.insert(expected.end(), kAddress.begin(), kAddress.end());
  ASSERT_EQ(sender_->sent().size(), 1u);
  EXPECT_EQ(sender_->sent()[0].bytes, expected);
  EXPECT_EQ(sender_->sent()[0].address, "192.168.1.255");
  EXPECT_EQ(sender_->sent()[0].port, 9);
}

TEST_F(CompanionWakeRelayServiceTest, FailuresAreAnsweredAndSendNothing) {
  // Returns the error text and checks on the way that a failure never claims acceptance or a byte
  // count.
  auto failureOf = [](const protocol::CompanionWakeRelayResponse& response) {
    EXPECT_FALSE(response.acceptedByRelaySocket);
    EXPECT_FALSE(response.byteCount);
    return response.errorMessage.value_or("");
  };
  auto authorization = target("aa:bb:cc:dd:ee:ff", "192.168.1.255", 9);
  auto request = requestFor(authorization);
  auto otherPort = request;
  otherPort.port = 7;
  // The machine and addresses still match; the port alone makes the request unauthorized.
  EXPECT_EQ(failureOf(relay(otherPort, allowing(authorization))), text(Kind::targetNotAuthorized));
  EXPECT_EQ(failureOf(relay(request, CompanionWakeRelayAllowlist())), text(Kind::targetNotAuthorized));

  // Configured, but not a local destination.
  for (const char* address : {"127.0.0.1", "224.0.0.251", "100.100.1.1", "10.1.2.3", "192.168.1.20"}) {
    auto elsewhere = target("aa:bb:cc:dd:ee:ff", address, 9);
    EXPECT_EQ(failureOf(relay(requestFor(elsewhere), allowing(elsewhere))), text(Kind::targetNotAuthorized))
        << address;
  }

  // The request is one that would otherwise be sent, so the error can only come from the sender.
  sender_->failure = CompanionWakeRelayError::socketFailure(101);
  auto failed = relay(request, allowing(authorization));
  EXPECT_EQ(failureOf(failed), "The Wake-on-LAN socket failed (101).");
  // A failure still carries both IDs, so the asking device can match it to its request.
  EXPECT_EQ(failed.requestID, request.requestID);
  EXPECT_EQ(failed.targetMachineID, request.targetMachineID);
  // Cleared so that the next refusal can't be the sender's.
  sender_->failure.reset();

  // Comes last because the lease is shared with the calls above and would have made them fail with
  // this error instead.
  lease_->end();
  EXPECT_EQ(failureOf(relay(request, allowing(authorization))), text(Kind::sessionNoLongerActive));
  // Covers the whole test: none of the refusals, nor the failed send, left a datagram with the
  // sender.
  EXPECT_TRUE(sender_->sent().empty());
}

}  // namespace
}  // namespace tandrel::runtime
