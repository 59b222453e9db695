// The handshake on virtual time with in-memory connections: pairing,
// authentication, the end of the handshake and what is reported when.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fakes/base/captured_log.h"
#include "protocol/companion_capability.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionCapability;
using protocol::CompanionPlainMessage;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using Progress = network::CompanionServerHandshakeProgress;
using testing::RuntimeHarness;

// Drives the server's side of the handshake through a RuntimeHarness and compares replies,
// progress reports and log lines with exact expectations. A test connects an in-memory device,
// sends plain messages for pairing or authentication and reads the answer; later tests derive the
// session key, send a sealed message and examine the sealed reply. The reading helpers return only
// what is new since the last read, so an answer has to be consumed before the next message is
// judged. Progress is watched through onProgress where its timing against sent units matters, and
// through progressOf where the sequence is enough.
class CompanionServerHandshakeTest : public ::testing::Test {
 protected:
  // The one plain reply to the last message.
  CompanionPlainMessage reply(RuntimeHarness::Device& device) {
    auto replies = harness_.newPlain(device);
    // A non-fatal check, since ASSERT macros need a function that returns void. The test therefore
    // runs on after a failure, and the next line must not call back() on an empty vector.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? CompanionPlainMessage::rejected("no reply") : replies.back();
  }
  // Turns an answer that is no refusal into text naming its type, so a failed comparison in the
  // test prints what came instead.
  std::string rejection(RuntimeHarness::Device& device) {
    CompanionPlainMessage message = reply(device);
    return message.rejectionReason() ? *message.rejectionReason() : "not a refusal: " + std::string(message.type());
  }
  protocol::CompanionPairingChallenge requestPairing(RuntimeHarness::Device& device) {
    harness_.sendPlain(device, device.handshake.pairingRequest("iPad"));
    // Reading the answer here also consumes it, so the caller's next reply() sees only what
    // follows. The message is kept in a local because the payload pointer is used after the call
    // that returned it.
    CompanionPlainMessage message = reply(device);
    const auto* challenge = message.payloadIf<protocol::CompanionPairingChallenge>();
    EXPECT_NE(challenge, nullptr) << message.type();
    return challenge ? *challenge : protocol::CompanionPairingChallenge{};
  }
  // Opens an invitation on the coordinator directly, as the computer's side would, without
  // involving a connection. On failure the test is marked failed and gets an empty invitation, so
  // later checks still run without dereferencing a missing value.
  network::PairingInvitation openPairing(std::chrono::seconds lifetime = 300s) {
    auto invitation = harness_.coordinator->beginPairing(std::nullopt, lifetime);
    EXPECT_TRUE(invitation.hasValue());
    return invitation ? *invitation : network::PairingInvitation{};
  }
  // Yields a six-digit code that differs from the argument for every input: "482913" gives
  // "000000", and "000000" itself gives "000001". A fixed wrong code would now and then be the
  // right one.
  static std::string wrongCode(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  RuntimeHarness harness_;
};

TEST_F(CompanionServerHandshakeTest, PairingProgressIsReportedBeforeEachAnswer) {
  std::vector<std::pair<Progress, std::size_t>> seen;  // with the units sent by then
  RuntimeHarness::Device device = harness_.connect();
  harness_.onProgress = [&](const base::Uuid&, Progress progress) {
    // The count is taken inside the callback, so it tells what had gone out at the moment of the
    // report. A 0 beside pairingChallengeIssued means the challenge was still unsent.
    seen.emplace_back(progress, device.connection->sentMessages().size());
  };
  const auto invitation = openPairing();
  // A fraction of a second makes the truncation visible: 300 s less 0.4 s is 299.6 s, which
  // rounding would turn back into 300.
  harness_.wallClock.advance(400ms);
  const auto challenge = requestPairing(device);
  EXPECT_EQ(challenge.invitationID, invitation.id);
  EXPECT_EQ(challenge.nonce, invitation.nonce);
  EXPECT_EQ(challenge.companionPublicKey, invitation.companionPublicKey);
  EXPECT_EQ(challenge.expiresAt, invitation.expiresAt);
  EXPECT_EQ(challenge.expiresInSeconds, 299);  // 299.6 s left, truncated

  harness_.sendPlain(device, CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
  CompanionPlainMessage accepted = reply(device);
  ASSERT_NE(accepted.payloadIf<protocol::CompanionPairingAccepted>(), nullptr);
  // The fingerprint the server returns is compared with one computed from the device's own public
  // key, which ties the acceptance to the key this device sent.
  EXPECT_EQ(accepted.payloadIf<protocol::CompanionPairingAccepted>()->clientFingerprint,
            network::CompanionIdentity::fingerprint(device.handshake.publicKey()));
  // Two messages arrive, yet receivedBytes and receivedInitialMessage each appear once, both for
  // the first. The 1 beside pairingCompleted is the challenge alone: the acceptance had not been
  // sent when the report came.
  EXPECT_EQ(seen, (std::vector<std::pair<Progress, std::size_t>>{{Progress::receivedBytes, 0},
                                                                  {Progress::receivedInitialMessage, 0},
                                                                  {Progress::pairingChallengeIssued, 0},
                                                                  {Progress::pairingCompleted, 1}}));
}

// The listener never evicts a connection it knows was challenged: the report
// comes before the challenge can reach the device, and only a request that
// is answered with a challenge is reported.
TEST_F(CompanionServerHandshakeTest, AuthenticationChallengeIsReportedBeforeItIsSent) {
  const auto keys = harness_.addPairedDevice();
  std::vector<std::pair<Progress, std::size_t>> seen;  // with the units sent by then
  RuntimeHarness::Device device = harness_.connect();
  harness_.onProgress = [&](const base::Uuid&, Progress progress) {
    seen.emplace_back(progress, device.connection->sentMessages().size());
  };
  // The baseline for the counts below, taken before the device sends anything, so the expectations
  // hold whatever number of units the connection has sent by now.
  const std::size_t hello = device.connection->sentMessages().size();
  // This fingerprint belongs to no paired device. The refusal adds one sent unit but no report of
  // a challenge.
  harness_.sendPlain(device, device.handshake.authenticationRequest("00:11:22:33:44:55:66:77:88:99"));
  EXPECT_EQ(rejection(device), "iPad not paired.");
  harness_.authenticate(device, keys);
  // At the challenge report the count is hello + 1: the earlier refusal is that one unit, and the
  // challenge itself is not yet among the sent ones. The list ends there because no session-ready
  // message was sent.
  EXPECT_EQ(seen, (std::vector<std::pair<Progress, std::size_t>>{{Progress::receivedBytes, hello},
                                                                  {Progress::receivedInitialMessage, hello},
                                                                  {Progress::authenticationChallengeIssued, hello + 1}}));
}

TEST_F(CompanionServerHandshakeTest, PairingRefusals) {
  struct Case {
    const char* name;
    std::function<void(RuntimeHarness::Device&)> run;
  };
  // The cases run in this order on one harness, so the coordinator's state carries over from one
  // to the next. The case without an invitation has to come before the next one, which opens an
  // invitation and never completes it.
  const Case cases[] = {
      {"no open invitation",
       [&](RuntimeHarness::Device& device) {
         harness_.sendPlain(device, device.handshake.pairingRequest("iPad"));
         EXPECT_EQ(rejection(device), "Open New Code in the Tandrel Companion menu on the computer to pair another iPad.");
       }},
      {"completion on a connection that never asked",
       [&](RuntimeHarness::Device& device) {
         const auto invitation = openPairing();
         // Both the ID and the code are right here. The refusal comes from the connection having
         // no pairing request of its own, so knowing the code is not enough.
         harness_.sendPlain(device,
                            CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
         EXPECT_EQ(rejection(device), "Invalid pairing invitation.");
       }},
      {"a second request replaces the first",
       [&](RuntimeHarness::Device& device) {
         const auto first = openPairing();
         requestPairing(device);
         // Opening again gives an invitation with a new ID, and the repeated request on the same
         // connection is answered with that one.
         const auto second = openPairing();
         EXPECT_NE(first.id, second.id);
         EXPECT_EQ(requestPairing(device).invitationID, second.id);
         // The old ID is paired with the current code, so only the ID can cause the refusal. The
         // completion after it succeeds without a new request, which shows that a stale ID leaves
         // the pending pairing in place.
         harness_.sendPlain(device, CompanionPlainMessage::pairingCompletion({first.id, second.verificationCode}));
         EXPECT_EQ(rejection(device), "Invalid pairing invitation.");
         harness_.sendPlain(device, CompanionPlainMessage::pairingCompletion({second.id, second.verificationCode}));
         EXPECT_EQ(reply(device).kind(), CompanionPlainMessage::Kind::pairingAccepted);
       }},
      {"a wrong code keeps the pending pairing",
       [&](RuntimeHarness::Device& device) {
         const auto invitation = openPairing();
         requestPairing(device);
         harness_.sendPlain(
             device, CompanionPlainMessage::pairingCompletion({invitation.id, wrongCode(invitation.verificationCode)}));
         EXPECT_EQ(rejection(device), "The pairing code is incorrect.");
         // The right code is sent without asking for a challenge again: one wrong attempt uses up
         // neither the request nor the invitation.
         harness_.sendPlain(device,
                            CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
         EXPECT_EQ(reply(device).kind(), CompanionPlainMessage::Kind::pairingAccepted);
       }},
      {"the invitation closed meanwhile",
       [&](RuntimeHarness::Device& device) {
         const auto invitation = openPairing();
         requestPairing(device);
         // Two connections hold a challenge for the same invitation. The one that completes first
         // closes it, so the same ID and code are refused on the other although it had asked in
         // time.
         auto other = harness_.connect();
         requestPairing(other);
         harness_.sendPlain(other,
                            CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
         EXPECT_EQ(reply(other).kind(), CompanionPlainMessage::Kind::pairingAccepted);
         harness_.sendPlain(device,
                            CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
         EXPECT_EQ(rejection(device), "Invalid pairing invitation.");
       }},
      {"kinds only the companion sends",
       [&](RuntimeHarness::Device& device) {
         // All four go over one connection, so each refusal also shows that the one before it did
         // not end the session.
         for (const auto& message :
              {CompanionPlainMessage::pairingChallenge({}), CompanionPlainMessage::pairingAccepted({"x"}),
               CompanionPlainMessage::authenticationChallenge({}), CompanionPlainMessage::rejected("x")}) {
           harness_.sendPlain(device, message);
           EXPECT_EQ(rejection(device), "Client message is not allowed.") << message.type();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, so a pairing left pending by one case cannot answer for
    // the next.
    auto device = harness_.connect();
    c.run(device);
    EXPECT_FALSE(device.connection->isCancelled());  // refusals keep the session open
  }
}

// All the refusals happen on one connection, which then has to authenticate normally; a refusal
// that left state behind would show up in the last check.
TEST_F(CompanionServerHandshakeTest, AuthenticationRefusalsChangeNothing) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  struct Case {
    const char* name;
    std::string fingerprint;
    base::Bytes nonce;
    std::string text;
  };
  // The first three rows use the right fingerprint, so the nonce length alone decides: 0, 31 and
  // 33 bytes fail, and 32 is the length that passes. The other rows have a 32-byte nonce and fail
  // on the fingerprint, which has to match exactly, including its case.
  const Case cases[] = {
      {"empty nonce", keys.fingerprint, {}, "Invalid client nonce."},
      {"31-byte nonce", keys.fingerprint, base::Bytes(31, 3), "Invalid client nonce."},
      {"33-byte nonce", keys.fingerprint, base::Bytes(33, 3), "Invalid client nonce."},
      {"unknown device", network::CompanionIdentity::fingerprint(base::Bytes(32, 9)), base::Bytes(32, 3),
       "iPad not paired."},
      {"lower-case fingerprint", [&] {
         std::string lower = keys.fingerprint;
         // The cast to unsigned char comes first because std::tolower is undefined for negative
         // values other than EOF, and char may be signed.
         for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return lower;
       }(), base::Bytes(32, 3), "iPad not paired."},
      {"path in place of a fingerprint", "../../etc/passwd", base::Bytes(32, 3), "iPad not paired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.sendPlain(device, device.handshake.authenticationRequest(c.fingerprint, c.nonce));
    EXPECT_EQ(rejection(device), c.text);
  }
  // Six refused requests leave just the two reports made for the first one; no challenge is
  // reported for any of them.
  EXPECT_TRUE(harness_.progressOf(device) ==
                (std::vector<Progress>{Progress::receivedBytes, Progress::receivedInitialMessage}));
  // The same connection then authenticates.
  EXPECT_EQ(harness_.startSession(device, keys).size(), 1u);
}

TEST_F(CompanionServerHandshakeTest, SecretStoreFailureIsSentAsItsText) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  // The number given here has to reappear in the text sent to the device, which shows that the
  // store's error is passed on and not replaced by a general refusal.
  const auto error = network::KeychainSecretStoreError::operationFailed(-25308);
  harness_.secrets().failReads(error);
  harness_.sendPlain(device, device.handshake.authenticationRequest(keys.fingerprint));
  EXPECT_EQ(rejection(device), "The keyring rejected the operation (-25308).");
  // With reads working again, the same connection authenticates, so the failure was neither
  // remembered for the device nor fatal to the session.
  harness_.secrets().failReads(std::nullopt);
  EXPECT_EQ(harness_.startSession(device, keys).size(), 1u);
}

// Every case ends in the same text for the device; the difference between a damaged key and a
// missing entry is visible only in the log.
TEST_F(CompanionServerHandshakeTest, DamagedOrUnlistedKeysAreRefusedAsNotPaired) {
  struct Case {
    const char* name;
    std::optional<std::size_t> storedLength;  // none: the key is right but the list lost the device
  } cases[] = {{"empty key", 0}, {"16-byte key", 16}, {"device missing from the list", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = harness_.addPairedDevice();
    // The account name is the prefix followed by the fingerprint. Writing to it replaces the good
    // key that addPairedDevice stored, while the device stays on the list.
    const std::string account = std::string(network::kPairingKeyPrefix) + keys.fingerprint;
    if (c.storedLength) {
      // With an empty key anyone who knows the fingerprint could derive the session key.
      harness_.secrets().put(account, base::Bytes(*c.storedLength, 0));
    } else {
      // Only the list is emptied and the stored key stays intact, so the refusal has to come from
      // the list and not from a failed read.
      harness_.coordinator->pairedClients() = std::vector<network::PairedClient>();
    }
    // Capture starts anew in each round, so the line count below belongs to this case alone.
    testing::CapturedCategoryLog log("pairing");
    auto device = harness_.connect();
    harness_.sendPlain(device, device.handshake.authenticationRequest(keys.fingerprint));
    EXPECT_EQ(rejection(device), "iPad not paired.");
    // A damaged key is logged; a device on no entry is refused before any read.
    ASSERT_EQ(log.lines().size(), c.storedLength ? 1u : 0u);
    if (c.storedLength) {
      EXPECT_NE(log.lines()[0].message.find(keys.fingerprint), std::string::npos) << log.lines()[0].message;
    }
    EXPECT_TRUE(harness_.progressOf(device) ==
                (std::vector<Progress>{Progress::receivedBytes, Progress::receivedInitialMessage}));
  }
}

// Recomputes the session key and the server's proof from the shared key and both nonces, and
// compares them with what the server sent. A change to the salt order or to the key behind the
// proof fails here.
TEST_F(CompanionServerHandshakeTest, SessionKeySaltsClientNonceThenServerNonceAndTheProofUsesIt) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  // The nonce is chosen by the test so that it can repeat the derivation; the server's nonce is
  // read from the challenge.
  const base::Bytes clientNonce(32, 0x11);
  harness_.sendPlain(device, device.handshake.authenticationRequest(keys.fingerprint, clientNonce));
  CompanionPlainMessage message = reply(device);
  const auto* challenge = message.payloadIf<protocol::CompanionAuthenticationChallenge>();
  ASSERT_NE(challenge, nullptr);
  ASSERT_EQ(challenge->serverNonce.size(), 32u);
  ASSERT_EQ(challenge->serverProof.size(), 32u);

  // Computes the proof over the same fingerprint and nonces for any key, so the three comparisons
  // below differ in the key alone. The result is copied into Bytes to compare with the challenge's
  // field.
  auto proofWith = [&](base::ByteView key) {
    auto proof = protocol::CompanionSecureFrameCodec::serverProof(key, keys.fingerprint, clientNonce,
                                                                  challenge->serverNonce);
    return base::Bytes(proof.begin(), proof.end());
  };
  const auto key = testing::deriveSessionKey(keys.sharedKey, clientNonce, challenge->serverNonce);
  // Swapping the nonces must give another proof; without this check a derivation that ignored
  // their order would pass. The check with the shared key shows that the proof is made with the
  // derived key.
  const auto reversed = testing::deriveSessionKey(keys.sharedKey, challenge->serverNonce, clientNonce);
  EXPECT_EQ(proofWith(key), challenge->serverProof);
  EXPECT_NE(proofWith(reversed), challenge->serverProof);
  EXPECT_NE(proofWith(keys.sharedKey), challenge->serverProof);

  // The device's first sealed frame and the companion's both use sequence 0.
  ASSERT_TRUE(device.handshake.acceptChallenge(*challenge, keys).hasValue());
  harness_.sendSecure(device, CompanionSecureMessage::sessionReady());
  // Raw bodies are read here, not opened messages, so the reply can be opened with the key the
  // test derived itself and with an explicit sequence number.
  const auto replies = harness_.newBodies(device);
  ASSERT_EQ(replies.size(), 1u);
  auto opened = protocol::CompanionSecureFrameCodec::open(replies[0], key, 0);
  ASSERT_TRUE(opened.hasValue());
  EXPECT_EQ(opened->kind(), Kind::sessionAccepted);
}

TEST_F(CompanionServerHandshakeTest, EachReadyFormGetsItsAnswer) {
  const auto keys = harness_.addPairedDevice();
  struct Case {
    const char* name;
    CompanionSecureMessage ready;
    bool trusted;
    CompanionSecureMessage accepted;
  };
  const auto trusted = protocol::advertisedCapabilities(true);
  const auto untrusted = protocol::advertisedCapabilities(false);
  // Legacy devices get only the base capabilities. The extension form gets the full set, and the
  // client list form also gets back the names that were recognised: of "sessionLockState" and
  // "bogus" only the first returns, and "SessionLockState" matches nothing because names are
  // compared with their case.
  const Case cases[] = {
      {"legacy", CompanionSecureMessage::sessionReady(), true,
       CompanionSecureMessage::sessionAccepted(protocol::baseCapabilities(trusted))},
      {"legacy without accessibility", CompanionSecureMessage::sessionReady(), false,
       CompanionSecureMessage::sessionAccepted(protocol::baseCapabilities(untrusted))},
      {"extensions", CompanionSecureMessage::sessionReadyWithCapabilityExtensions(), true,
       CompanionSecureMessage::sessionAcceptedReply(trusted, true, {})},
      {"client list", CompanionSecureMessage::sessionReadyWithClientCapabilities({"sessionLockState", "bogus"}), true,
       CompanionSecureMessage::sessionAcceptedReply(trusted, true, {"sessionLockState"})},
      {"client list in another case", CompanionSecureMessage::sessionReadyWithClientCapabilities({"SessionLockState"}),
       true, CompanionSecureMessage::sessionAcceptedReply(trusted, true, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the session starts, because the capabilities in the answer depend on the trust at
    // that time.
    harness_.accessibilityTrusted = c.trusted;
    auto device = harness_.connect();
    const auto replies = harness_.startSession(device, keys, c.ready);
    ASSERT_EQ(replies.size(), 1u);  // the lock state is unknown: nothing follows
    EXPECT_EQ(replies[0], c.accepted);
    EXPECT_EQ(harness_.progressOf(device),
              (std::vector<Progress>{Progress::receivedBytes, Progress::receivedInitialMessage,
                                   Progress::authenticationChallengeIssued, Progress::authenticated}));
  }
  // Guards the two legacy cases: if the base capabilities were equal with and without trust, both
  // would pass without showing that trust matters.
  EXPECT_NE(protocol::baseCapabilities(trusted), protocol::baseCapabilities(untrusted));
}

TEST_F(CompanionServerHandshakeTest, KnownLockStateFollowsTheAnswerWhenNegotiated) {
  const auto keys = harness_.addPairedDevice();
  // Gives the lock state a known value before either session starts. The false set here is the
  // value expected in the message after the answer.
  harness_.lockMonitor->setReading(false);
  auto listing = harness_.connect();
  const auto replies = harness_.startSession(
      listing, keys, CompanionSecureMessage::sessionReadyWithClientCapabilities({"sessionLockState"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind(), Kind::sessionAccepted);
  EXPECT_EQ(replies[1], CompanionSecureMessage::make<Kind::sessionLockState>({false}));

  // This device supports extensions but lists no capabilities of its own, so it gets the answer
  // alone. The lock state depends on the client having named sessionLockState.
  auto extensions = harness_.connect();
  EXPECT_EQ(harness_.startSession(extensions, keys, CompanionSecureMessage::sessionReadyWithCapabilityExtensions())
                .size(),
            1u);
}

TEST_F(CompanionServerHandshakeTest, AnythingButSessionReadyAfterTheKeyClosesSilently) {
  testing::CapturedCategoryLog log("secure-runtime");
  const auto keys = harness_.addPairedDevice();
  // Each message is sealed properly after a completed key exchange, so its kind is what closes the
  // connection. The list includes an unknown type and a kind that the server itself sends.
  const CompanionSecureMessage messages[] = {
      CompanionSecureMessage::ping(1),
      CompanionSecureMessage::make<Kind::input>({}),
      CompanionSecureMessage::unknown("hello"),
      CompanionSecureMessage::sessionAccepted({}),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(std::string(message.type()));
    // The previous connection was cancelled, so every message needs a new one.
    auto device = harness_.connect();
    harness_.authenticate(device, keys);
    harness_.sendSecure(device, message);
    EXPECT_TRUE(harness_.newBodies(device).empty());
    EXPECT_TRUE(device.connection->isCancelled());
  }
  // Silence covers the log as well: none of the four closings writes a line in this category.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CompanionServerHandshakeTest, ReadyAndPingInOneReadAreHandledInOrder) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  harness_.authenticate(device, keys);
  // The units are sealed in the order in which they are joined, since a frame's sequence number
  // has to match its place in the stream. The pong can only follow if the session became ready
  // within the same read.
  base::Bytes both = device.handshake.sealedUnit(CompanionSecureMessage::sessionReady());
  const base::Bytes ping = device.handshake.sealedUnit(CompanionSecureMessage::ping(8));
  both.insert(both.end(), ping.begin(), ping.end());
  harness_.send(device, both);
  const auto replies = harness_.newSecure(device);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind(), Kind::sessionAccepted);
  EXPECT_EQ(replies[1], CompanionSecureMessage::pong(8));
}

TEST_F(CompanionServerHandshakeTest, ReadyInTheSameReadAsTheRequestIsOpenedWithTheNewKey) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  // The units hold a plain request with a sealed ready message directly behind it. The runtime has
  // to switch to the new key between two units of one read, and both.key lets the test open the
  // answer.
  const auto both = harness_.requestWithReadyBehind(device, keys);
  harness_.send(device, both.units);
  harness_.expectChallengeThenAccepted(device, both.key);
}

// The listener may still end the connection when it hears of the
// authentication: the report comes before the answer is queued.
TEST_F(CompanionServerHandshakeTest, AuthenticatedIsReportedBeforeTheAnswerIsQueued) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  harness_.authenticate(device, keys);
  // Installed after authenticate, so it sees only the reports that follow. It closes the session
  // from inside the report, so the runtime has to cope with the session disappearing while it is
  // still handling that session's message.
  harness_.onProgress = [&](const base::Uuid& id, Progress progress) {
    if (progress == Progress::authenticated) harness_.runtime->connectionDidClose(id);
  };
  harness_.sendSecure(device, CompanionSecureMessage::sessionReady());
  // The challenge was consumed by authenticate, so any body found here would be the answer to the
  // ready message.
  EXPECT_TRUE(harness_.newBodies(device).empty()) << "sessionAccepted was queued before the report";
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
}

}  // namespace
}  // namespace tandrel::runtime
