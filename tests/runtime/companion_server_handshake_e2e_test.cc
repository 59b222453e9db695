// End to end over TCP on 127.0.0.1: the runtime with the real pairing
// coordinator, driven by an independent Python device and by our own C++
// device client.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/base/captured_log.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "network/companion_identity.h"
#include "network/secret_store.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_secure_frame_codec.h"
#include "support/device_client.h"
#include "support/runtime_test_server.h"
#include "support/secure_units.h"
#include "support/test_environment.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionPlainMessage;
using protocol::CompanionSecureMessage;
using testing::DeviceClient;
using testing::PairedDeviceKeys;
using testing::RuntimeTestServer;
using Kind = protocol::CompanionSecureMessageKind;
using Progress = network::CompanionServerHandshakeProgress;

constexpr std::string_view kFailurePrefix = "Secure connection failed: ";

std::vector<std::string> names(const std::vector<protocol::CompanionCapability>& capabilities) {
  std::vector<std::string> result;
  for (auto capability : capabilities) result.emplace_back(protocol::capabilityRawValue(capability));
  return result;
}

std::vector<std::string> strings(const base::Json& array) {
  std::vector<std::string> result;
  for (const auto& item : array) result.push_back(item.get<std::string>());
  return result;
}

std::size_t failureLineCount(const testing::CapturedCategoryLog& log) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.message.starts_with(kFailurePrefix) ? 1 : 0;
  return count;
}

std::string rejectionOf(DeviceClient& client) {
  auto reason = client.readRejection();
  return reason ? *reason : "no refusal: " + reason.error();
}

// The state a sessionLockState message carries; none for anything else.
std::optional<bool> lockStateOf(const base::Expected<CompanionSecureMessage, std::string>& message) {
  if (!message) return std::nullopt;
  const auto* update = message->payloadOf<Kind::sessionLockState>();
  return update ? std::optional<bool>(update->isLocked) : std::nullopt;
}

std::unique_ptr<DeviceClient> connect(RuntimeTestServer& server) {
  std::string error;
  auto client = DeviceClient::connect(server.port(), &error);
  EXPECT_TRUE(client) << error;
  return client;
}

TEST(CompanionServerHandshakeEndToEndTest, PythonDevicePairsThenAuthenticatesInEveryReadyForm) {
  TANDREL_REQUIRE_TOOL("/usr/bin/python3");
  RuntimeTestServer server;
  const std::string code = server.openPairing();
  ASSERT_EQ(code.size(), 6u);

  std::string output;
  const std::string command = "/usr/bin/python3 " + (testing::sourceDir() / "tests/peers/device_peer.py").string() +
                              " " + std::to_string(server.port()) + " " + code;
  EXPECT_EQ(testing::runShell(command, &output), 0) << output;
  auto parsed = base::parseJson(output.substr(0, output.find('\n')));
  ASSERT_TRUE(parsed.hasValue()) << output;
  const base::Json& result = *parsed;
  ASSERT_TRUE(result.at("ok").get<bool>()) << output;

  const std::string macFingerprint = server.onMain([&] { return server.coordinator().identity()->fingerprint(); });
  EXPECT_EQ(result.at("hello").at("version"), 2);
  EXPECT_EQ(result.at("hello").at("identityFingerprint"), macFingerprint);
  const std::string deviceFingerprint = result.at("pairing").at("fingerprint").get<std::string>();
  EXPECT_TRUE(network::isFingerprintText(deviceFingerprint));
  EXPECT_GE(result.at("pairing").at("expiresInSeconds").get<int>(), 290);
  EXPECT_LE(result.at("pairing").at("expiresInSeconds").get<int>(), 299);  // truncated
  EXPECT_TRUE(result.at("pairing").at("expiresAtIsMilliseconds").get<bool>());
  const auto paired = server.onMain([&] { return *server.coordinator().pairedClients(); });
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].fingerprint, deviceFingerprint);
  EXPECT_EQ(paired[0].name, "Python iPad");

  const auto advertised = protocol::advertisedCapabilities(true);
  const base::Json& sessions = result.at("sessions");
  EXPECT_EQ(strings(sessions.at("legacy").at("capabilities")), names(protocol::baseCapabilities(advertised)));
  EXPECT_TRUE(sessions.at("legacy").at("leakedExtensions").empty());
  const auto extensionOnly = protocol::negotiatedCapabilities(advertised, true, {});
  EXPECT_EQ(strings(sessions.at("extensions").at("capabilities")), names(protocol::baseCapabilities(extensionOnly)));
  EXPECT_EQ(strings(sessions.at("extensions").at("capabilityExtensions")),
            protocol::extensionCapabilityNames(extensionOnly));
  const auto withLock = protocol::negotiatedCapabilities(advertised, true, {"sessionLockState"});
  EXPECT_EQ(strings(sessions.at("clientList").at("capabilityExtensions")),
            protocol::extensionCapabilityNames(withLock));
  for (const char* form : {"legacy", "extensions", "clientList"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(sessions.at(form).at("pong").get<std::uint64_t>(), UINT64_MAX);
    EXPECT_FALSE(sessions.at(form).contains("sessionLockState"));  // the state is unknown
    if (std::string_view(form) != "legacy") {
      EXPECT_TRUE(sessions.at(form).at("extensionsAsExpected").get<bool>());
    }
  }

  // One pairing connection and three sessions, each reported in order.
  std::map<base::Uuid, std::vector<Progress>> reported;
  for (const auto& [id, progress] : server.progress()) reported[id].push_back(progress);
  std::vector<std::vector<Progress>> sequences;
  for (const auto& [id, progress] : reported) sequences.push_back(progress);
  std::sort(sequences.begin(), sequences.end());
  const std::vector<Progress> pairing{Progress::receivedBytes, Progress::receivedInitialMessage,
                                      Progress::pairingChallengeIssued, Progress::pairingCompleted};
  const std::vector<Progress> session{Progress::receivedBytes, Progress::receivedInitialMessage,
                                      Progress::authenticationChallengeIssued, Progress::authenticated};
  EXPECT_EQ(sequences, (std::vector<std::vector<Progress>>{pairing, session, session, session}));
}

TEST(CompanionServerHandshakeEndToEndTest, CppDevicePairsAndAuthenticatesOnANewConnection) {
  RuntimeTestServer server;
  const std::string code = server.openPairing();
  auto pairing = connect(server);
  ASSERT_TRUE(pairing);
  auto keys = pairing->pair(code);
  ASSERT_TRUE(keys.hasValue()) << keys.error();
  EXPECT_EQ(keys->fingerprint, network::CompanionIdentity::fingerprint(pairing->handshake().publicKey()));

  auto client = connect(server);
  ASSERT_TRUE(client);
  auto accepted = client->startSession(*keys);
  ASSERT_TRUE(accepted.hasValue()) << accepted.error();
  EXPECT_NE(accepted->payloadIf<std::vector<protocol::CompanionCapability>>(), nullptr);  // the legacy form
  EXPECT_TRUE(client->roundTrip(0).hasValue());
  EXPECT_TRUE(client->roundTrip(UINT64_MAX).hasValue());
}

// Each refusal ends exactly as it should while another session goes on.
TEST(CompanionServerHandshakeEndToEndTest, RefusalTable) {
  RuntimeTestServer server;
  testing::CapturedCategoryLog log("secure-runtime");
  const PairedDeviceKeys keys = server.addPairedDevice();
  auto bystander = connect(server);
  ASSERT_TRUE(bystander);
  ASSERT_TRUE(bystander->startSession(keys).hasValue());

  struct Case {
    const char* name;
    std::function<void(DeviceClient& client)> run;
  };
  const Case cases[] = {
      {"client nonce of 31 bytes",
       [&](DeviceClient& client) {
         client.sendPlain(client.handshake().authenticationRequest(keys.fingerprint, base::Bytes(31, 1)));
         EXPECT_EQ(rejectionOf(client), "Invalid client nonce.");
         EXPECT_TRUE(client.startSession(keys).hasValue());  // the connection stays usable
       }},
      {"client nonce of 33 bytes",
       [&](DeviceClient& client) {
         client.sendPlain(client.handshake().authenticationRequest(keys.fingerprint, base::Bytes(33, 1)));
         EXPECT_EQ(rejectionOf(client), "Invalid client nonce.");
         EXPECT_TRUE(client.startSession(keys).hasValue());
       }},
      {"unknown fingerprint",
       [&](DeviceClient& client) {
         const std::string stranger = network::CompanionIdentity::fingerprint(base::Bytes(32, 7));
         client.sendPlain(client.handshake().authenticationRequest(stranger));
         EXPECT_EQ(rejectionOf(client), "iPad not paired.");
         EXPECT_TRUE(client.startSession(keys).hasValue());
       }},
      {"fingerprint that is no fingerprint",
       [&](DeviceClient& client) {
         client.sendPlain(client.handshake().authenticationRequest("../identity.curve25519.key-agreement.v1"));
         EXPECT_EQ(rejectionOf(client), "iPad not paired.");
       }},
      {"wrong invitation id",
       [&](DeviceClient& client) {
         const std::string code = server.openPairing();
         client.sendPlain(client.handshake().pairingRequest("iPad"));
         auto challenge = client.readPlain();
         ASSERT_TRUE(challenge.hasValue()) << challenge.error();
         const auto* offered = challenge->payloadIf<protocol::CompanionPairingChallenge>();
         ASSERT_NE(offered, nullptr);
         client.sendPlain(CompanionPlainMessage::pairingCompletion({base::Uuid::random(), code}));
         EXPECT_EQ(rejectionOf(client), "Invalid pairing invitation.");
         // The pending pairing stays: the right id then succeeds.
         client.sendPlain(CompanionPlainMessage::pairingCompletion({offered->invitationID, code}));
         auto accepted = client.readPlain();
         ASSERT_TRUE(accepted.hasValue());
         EXPECT_EQ(accepted->kind(), CompanionPlainMessage::Kind::pairingAccepted);
       }},
      {"five wrong codes",
       [&](DeviceClient& client) {
         const std::string code = server.openPairing();
         const std::string wrong = code == "000000" ? "000001" : "000000";
         client.sendPlain(client.handshake().pairingRequest("iPad"));
         auto challenge = client.readPlain();
         ASSERT_TRUE(challenge.hasValue());
         const auto* offered = challenge->payloadIf<protocol::CompanionPairingChallenge>();
         ASSERT_NE(offered, nullptr);
         for (int attempt = 1; attempt <= 4; ++attempt) {
           client.sendPlain(CompanionPlainMessage::pairingCompletion({offered->invitationID, wrong}));
           EXPECT_EQ(rejectionOf(client), "The pairing code is incorrect.") << attempt;
         }
         client.sendPlain(CompanionPlainMessage::pairingCompletion({offered->invitationID, wrong}));
         const std::string refusal = rejectionOf(client);
         const std::string lockout = server.lockoutText();
         EXPECT_TRUE(lockout.starts_with("Too many incorrect codes. Try again after ")) << lockout;
         EXPECT_EQ(refusal, lockout);
         client.sendPlain(client.handshake().pairingRequest("iPad"));
         EXPECT_EQ(rejectionOf(client), lockout);
       }},
      {"a kind only the companion sends, in the plain phase",
       [&](DeviceClient& client) {
         client.sendPlain(CompanionPlainMessage::rejected("no"));
         auto body = client.readUnitBody();
         ASSERT_TRUE(body.hasValue());
         EXPECT_EQ(body->size(), 62u);
         EXPECT_EQ(base::asText(*body), R"({"payload":"Client message is not allowed.","type":"rejected"})");
       }},
      {"plain unit after the session key",
       [&](DeviceClient& client) {
         ASSERT_TRUE(client.authenticate(keys).hasValue());
         const base::Bytes unit = testing::plainUnit(client.handshake().pairingRequest("iPad"));
         client.sendBytes(unit);
         EXPECT_TRUE(client.closesWithoutReply());
         auto opened = protocol::CompanionSecureFrameCodec::open(
             base::ByteView(unit).subspan(4), client.handshake().sessionKey(), 0);
         ASSERT_FALSE(opened.hasValue());
         EXPECT_TRUE(server.waitUntil([&] {
           return log.contains(base::LogLevel::error, std::string(kFailurePrefix) + opened.error().errorDescription());
         }));
       }},
      {"sealed frame with the wrong sequence",
       [&](DeviceClient& client) {
         ASSERT_TRUE(client.authenticate(keys).hasValue());
         client.sendBytes(client.handshake().sealedUnit(CompanionSecureMessage::sessionReady(), 1));
         EXPECT_TRUE(client.closesWithoutReply());
         EXPECT_TRUE(server.waitUntil([&] {
           return log.contains(base::LogLevel::error,
                               std::string(kFailurePrefix) + "Out-of-sequence frame (1, expected 0).");
         }));
       }},
      {"a message before sessionReady",
       [&](DeviceClient& client) {
         ASSERT_TRUE(client.authenticate(keys).hasValue());
         const std::size_t failures = failureLineCount(log);
         client.sendSecure(CompanionSecureMessage::ping(1));
         EXPECT_TRUE(client.closesWithoutReply());
         EXPECT_EQ(failureLineCount(log), failures);  // closed without a log line
       }},
      {"a kind only the companion sends, after authentication",
       [&](DeviceClient& client) {
         ASSERT_TRUE(client.startSession(keys).hasValue());
         const std::size_t failures = failureLineCount(log);
         client.sendSecure(CompanionSecureMessage::make<Kind::acknowledgement>({}));
         EXPECT_TRUE(client.closesWithoutReply());
         EXPECT_EQ(failureLineCount(log), failures);
       }},
      {"a second sessionReady",
       [&](DeviceClient& client) {
         ASSERT_TRUE(client.startSession(keys).hasValue());
         client.sendSecure(CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
         EXPECT_TRUE(client.closesWithoutReply());
       }},
      {"undecodable plain unit",
       [&](DeviceClient& client) {
         client.sendBytes(testing::rawUnit(base::toBytes(R"({"type":"pairingRequest"})")));
         EXPECT_TRUE(client.closesWithoutReply());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(server);
    ASSERT_TRUE(client);
    c.run(*client);
    EXPECT_TRUE(bystander->roundTrip(42).hasValue());
  }
  EXPECT_TRUE(server.waitUntil([&] { return server.runtime().sessionCount() <= 9; }));
}

TEST(CompanionServerHandshakeEndToEndTest, UnknownTypeIsLoggedWithItsFirst64CharactersAndIgnored) {
  RuntimeTestServer server;
  testing::CapturedCategoryLog log("secure-runtime");
  const PairedDeviceKeys keys = server.addPairedDevice();
  auto client = connect(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->startSession(keys).hasValue());

  std::string type;
  for (int i = 0; i < 100; ++i) type += "\xc3\xa9x";  // 200 characters, 300 bytes
  client->sendSecure(CompanionSecureMessage::unknown(type));
  EXPECT_TRUE(client->roundTrip(5).hasValue());  // the session stays

  std::string logged;
  for (int i = 0; i < 32; ++i) logged += "\\xc3\\xa9x";
  EXPECT_TRUE(log.contains(base::LogLevel::info, "Ignored unknown message type " + logged));
}

TEST(CompanionServerHandshakeEndToEndTest, LockStateGoesOnlyToSessionsThatNegotiatedIt) {
  RuntimeTestServer server;
  const PairedDeviceKeys keys = server.addPairedDevice();
  server.onMain([&] { server.lockMonitor().setReading(true); });

  auto listing = connect(server);
  auto extensions = connect(server);
  auto legacy = connect(server);
  auto keyed = connect(server);
  ASSERT_TRUE(listing && extensions && legacy && keyed);
  ASSERT_TRUE(
      listing->startSession(keys, CompanionSecureMessage::sessionReadyWithClientCapabilities({"sessionLockState"}))
          .hasValue());
  EXPECT_EQ(lockStateOf(listing->readSecure()), std::optional<bool>(true));
  ASSERT_TRUE(extensions->startSession(keys, CompanionSecureMessage::sessionReadyWithCapabilityExtensions())
                  .hasValue());
  ASSERT_TRUE(legacy->startSession(keys).hasValue());
  ASSERT_TRUE(keyed->authenticate(keys).hasValue());

  server.onMain([&] { server.lockMonitor().setReading(false); });
  EXPECT_EQ(lockStateOf(listing->readSecure()), std::optional<bool>(false));
  // The others got nothing: their next message is the answer to a ping.
  EXPECT_TRUE(extensions->roundTrip(1).hasValue());
  EXPECT_TRUE(legacy->roundTrip(2).hasValue());
  EXPECT_TRUE(listing->roundTrip(3).hasValue());
  ASSERT_TRUE(keyed->sendSecure(CompanionSecureMessage::sessionReady()));
  auto accepted = keyed->readSecure();
  ASSERT_TRUE(accepted.hasValue());
  EXPECT_EQ(accepted->kind(), Kind::sessionAccepted);
}

TEST(CompanionServerHandshakeEndToEndTest, ForgettingADeviceClosesItsSessionsOnly) {
  RuntimeTestServer server;
  const PairedDeviceKeys forgotten = server.addPairedDevice();
  const PairedDeviceKeys kept = server.addPairedDevice();
  auto ready = connect(server);
  auto keyed = connect(server);
  auto other = connect(server);
  ASSERT_TRUE(ready && keyed && other);
  ASSERT_TRUE(ready->startSession(forgotten).hasValue());
  ASSERT_TRUE(keyed->authenticate(forgotten).hasValue());  // fingerprint set, no sessionReady yet
  ASSERT_TRUE(other->startSession(kept).hasValue());

  server.onMain([&] { server.runtime().closeSessions(forgotten.fingerprint); });
  EXPECT_TRUE(ready->closesWithoutReply());
  EXPECT_TRUE(keyed->closesWithoutReply());
  EXPECT_TRUE(other->roundTrip(9).hasValue());
  EXPECT_TRUE(server.waitUntil([&] { return server.runtime().sessionCount() == 1; }));

  server.onMain([&] { server.runtime().closeSessions("00:00:00:00:00:00:00:00:00:00"); });
  EXPECT_TRUE(other->roundTrip(10).hasValue());
}

}  // namespace
}  // namespace tandrel::runtime
