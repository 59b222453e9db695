// The handshake while the secret store keeps its calls waiting, as a locked
// keyring does while it asks for its password: other sessions go on, the
// waiting one continues in order once the call returns, and what changed
// meanwhile (the session closed, the device forgotten, a new code) holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/companion_identity.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionPlainMessage;
using protocol::CompanionSecureMessage;
using Progress = network::CompanionServerHandshakeProgress;
using testing::RuntimeHarness;

// Makes the secret store's calls wait by setting holdsKeyring, sends a request that needs the
// store, and checks that no answer comes. A test then changes something or uses another session,
// calls releaseKeyring and examines the replies, the paired list and the stored keys. The calls
// held and the reads made are counted where a request should share a call or do without one.
class CompanionServerKeyringWaitTest : public ::testing::Test {
 protected:
  // Sends `request` with the keyring held; nothing may answer it yet.
  void sendWhileHeld(RuntimeHarness::Device& device, const CompanionPlainMessage& request) {
    // Has to be set before sending, because the store is called while the message is being
    // handled.
    harness_.holdsKeyring = true;
    harness_.sendPlain(device, request);
    EXPECT_TRUE(harness_.newBodies(device).empty()) << "answered before the keyring returned";
  }
  std::string rejection(RuntimeHarness::Device& device) {
    auto replies = harness_.newPlain(device);
    // A wrong number of replies becomes part of the returned text, so the failed comparison shows
    // it and replies[0] is never read from an empty list.
    if (replies.size() != 1) return "replies: " + std::to_string(replies.size());
    const auto reason = replies[0].rejectionReason();
    return reason ? *reason : "not a refusal: " + std::string(replies[0].type());
  }
  network::PairingInvitation openPairing() {
    auto invitation = harness_.coordinator->beginPairing(std::nullopt, 300s);
    EXPECT_TRUE(invitation.hasValue());
    return invitation ? *invitation : network::PairingInvitation{};
  }
  // Returns void so that ASSERT can be used. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  void requestPairing(RuntimeHarness::Device& device) {
    harness_.sendPlain(device, device.handshake.pairingRequest("iPad"));
    auto replies = harness_.newPlain(device);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_NE(replies[0].payloadIf<protocol::CompanionPairingChallenge>(), nullptr) << replies[0].type();
  }
  // Derives the account from the device's public key, so a test can look for the stored key even
  // when the pairing was never accepted.
  std::string keyAccount(const RuntimeHarness::Device& device) const {
    return std::string(network::kPairingKeyPrefix) + network::CompanionIdentity::fingerprint(device.handshake.publicKey());
  }

  RuntimeHarness harness_;
};

TEST_F(CompanionServerKeyringWaitTest, OtherSessionsAnswerWhileALookupWaitsAndTheReadyBehindItUsesTheNewKey) {
  const auto keys = harness_.addPairedDevice();
  // Made ready before the store is held, so this session already has its key and needs nothing
  // more from the keyring.
  auto streaming = harness_.readySession(keys);
  auto waiting = harness_.connect();
  const auto both = harness_.requestWithReadyBehind(waiting, keys);
  const auto& key = both.key;
  harness_.holdsKeyring = true;
  // The ready message sits behind the request in the same read. It has to wait for the lookup too,
  // since its key does not exist before the challenge.
  harness_.send(waiting, both.units);
  EXPECT_TRUE(harness_.newBodies(waiting).empty());

  for (std::uint64_t value = 1; value <= 3; ++value) {
    EXPECT_EQ(harness_.exchange(streaming, CompanionSecureMessage::ping(value)),
              std::vector{CompanionSecureMessage::pong(value)});
  }
  harness_.releaseKeyring();
  // The challenge has to come first and the acceptance second, as if the lookup had returned at
  // once.
  harness_.expectChallengeThenAccepted(waiting, key);
}

TEST_F(CompanionServerKeyringWaitTest, ConnectionsNamingOneDeviceShareOneRead) {
  const auto keys = harness_.addPairedDevice();
  std::vector<RuntimeHarness::Device> devices;
  for (int i = 0; i < 20; ++i) devices.push_back(harness_.connect());
  // A baseline, so that reads made during the setup do not count.
  const int readsBefore = harness_.secrets().readCount();
  harness_.holdsKeyring = true;
  for (auto& device : devices) harness_.sendPlain(device, device.handshake.authenticationRequest(keys.fingerprint));
  // Twenty requests for one fingerprint leave a single call waiting; each connection still gets a
  // challenge of its own once that call returns.
  EXPECT_EQ(harness_.heldKeyringCalls(), 1u);
  harness_.releaseKeyring();
  EXPECT_EQ(harness_.secrets().readCount(), readsBefore + 1);
  for (auto& device : devices) {
    auto replies = harness_.newPlain(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].payloadIf<protocol::CompanionAuthenticationChallenge>(), nullptr) << replies[0].type();
  }
}

TEST_F(CompanionServerKeyringWaitTest, AFingerprintOnNoEntryNeverReachesTheStore) {
  auto device = harness_.connect();
  const int readsBefore = harness_.secrets().readCount();
  harness_.holdsKeyring = true;
  harness_.sendPlain(device, device.handshake.authenticationRequest("00:11:22:33:44:55:66:77:88:99"));
  EXPECT_EQ(rejection(device), "iPad not paired.");
  // Neither a waiting call nor a completed read: the list of paired devices settles the refusal,
  // which is why it arrives while the keyring is held.
  EXPECT_EQ(harness_.heldKeyringCalls(), 0u);
  EXPECT_EQ(harness_.secrets().readCount(), readsBefore);
}

TEST_F(CompanionServerKeyringWaitTest, ASessionClosedDuringItsLookupIsLeftAlone) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  sendWhileHeld(device, device.handshake.authenticationRequest(keys.fingerprint));
  // The session goes while its lookup waits. When the result comes there is nobody to answer, so
  // neither a challenge nor a progress report of one may appear.
  harness_.runtime->connectionDidClose(device.id);
  harness_.releaseKeyring();
  EXPECT_TRUE(harness_.newBodies(device).empty());
  EXPECT_EQ(harness_.progressOf(device),
            (std::vector<Progress>{Progress::receivedBytes, Progress::receivedInitialMessage}));
}

TEST_F(CompanionServerKeyringWaitTest, ADeviceForgottenDuringItsLookupIsNotPaired) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  sendWhileHeld(device, device.handshake.authenticationRequest(keys.fingerprint));
  int forgotten = 0;
  // Deleting the key also needs the keyring, so forgetting stays unfinished until the release.
  // Until then the fingerprint is in forgettingClients, and the callback has not run.
  harness_.coordinator->forget(harness_.coordinator->pairedClients()->front(), [&](auto result) {
    EXPECT_TRUE(result.hasValue());
    ++forgotten;
  });
  EXPECT_EQ(harness_.coordinator->forgettingClients()->count(keys.fingerprint), 1u);
  EXPECT_EQ(harness_.coordinator->pairedClients()->size(), 1u) << "listed until its key is deleted";
  // Asked again meanwhile: refused at once.
  auto second = harness_.connect();
  // The refusal arrives with the keyring still held, so the mark in forgettingClients is enough
  // and no lookup is awaited.
  harness_.sendPlain(second, second.handshake.authenticationRequest(keys.fingerprint));
  EXPECT_EQ(rejection(second), "iPad not paired.");

  harness_.releaseKeyring();
  // This lookup began before the device was forgotten. Its result must not lead to a challenge, so
  // the device's state counts when the call returns, not when it was made.
  EXPECT_EQ(rejection(device), "iPad not paired.");
  EXPECT_EQ(forgotten, 1);
  EXPECT_TRUE(harness_.coordinator->pairedClients()->empty());
  EXPECT_TRUE(harness_.coordinator->forgettingClients()->empty());
  EXPECT_FALSE(harness_.secrets().stored(std::string(network::kPairingKeyPrefix) + keys.fingerprint));
}

TEST_F(CompanionServerKeyringWaitTest, PairingIsAcceptedOnlyOnceItsKeyIsWritten) {
  const auto invitation = openPairing();
  auto device = harness_.connect();
  requestPairing(device);
  sendWhileHeld(device, CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
  // The code was right, but the device must not be listed before its key is stored; otherwise a
  // failed write could leave an entry without a key.
  EXPECT_TRUE(harness_.coordinator->pairedClients()->empty());
  harness_.releaseKeyring();
  auto replies = harness_.newPlain(device);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].payloadIf<protocol::CompanionPairingAccepted>(), nullptr) << replies[0].type();
  EXPECT_EQ(harness_.coordinator->pairedClients()->size(), 1u);
  EXPECT_TRUE(harness_.secrets().stored(keyAccount(device)));
}

// What may change while the key is written; in every case the device is not
// listed and the key written for it is deleted again.
TEST_F(CompanionServerKeyringWaitTest, WhatChangedDuringTheKeyWriteIsCheckedAgain) {
  // Each case changes one thing between the start of the key write and its return. The harness is
  // passed as a parameter, so the functions in the table need no captures.
  struct Case {
    const char* name;
    std::function<void(RuntimeHarness&, RuntimeHarness::Device&)> meanwhile;
    const char* refusal;  // none: the session is gone and hears nothing
  } cases[] = {
      {"the session closed", [](RuntimeHarness& h, RuntimeHarness::Device& d) { h.runtime->connectionDidClose(d.id); },
       nullptr},
      {"a new code", [](RuntimeHarness& h, RuntimeHarness::Device&) { (void)h.coordinator->beginPairing(std::nullopt, 300s); },
       "No pairing is in progress."},
      {"the code ran out", [](RuntimeHarness& h, RuntimeHarness::Device&) { h.wallClock.advance(301s); },
       "The pairing code expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round opens its own invitation, as the one before it was overtaken by the change made
    // in its case. The expiry case moves the clock 301 s, one second past the 300 s lifetime.
    const auto invitation = openPairing();
    auto device = harness_.connect();
    requestPairing(device);
    sendWhileHeld(device, CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
    c.meanwhile(harness_, device);
    harness_.releaseKeyring();
    if (c.refusal) {
      EXPECT_EQ(rejection(device), c.refusal);
    } else {
      EXPECT_TRUE(harness_.newBodies(device).empty());
    }
    // The write itself succeeded, so the missing key shows that it was taken back.
    EXPECT_TRUE(harness_.coordinator->pairedClients()->empty());
    EXPECT_FALSE(harness_.secrets().stored(keyAccount(device)));
  }
}

TEST_F(CompanionServerKeyringWaitTest, ASecondCompletionWhileTheFirstIsWrittenIsRefused) {
  const auto invitation = openPairing();
  auto first = harness_.connect();
  auto second = harness_.connect();
  requestPairing(first);
  requestPairing(second);
  sendWhileHeld(first, CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
  // The ID and the code are both right. The refusal comes because the first completion has already
  // claimed the invitation, although its key is not yet written.
  harness_.sendPlain(second, CompanionPlainMessage::pairingCompletion({invitation.id, invitation.verificationCode}));
  EXPECT_EQ(rejection(second), "Invalid pairing invitation.");
  EXPECT_EQ(harness_.heldKeyringCalls(), 1u);
  // The refused completion does not count as a wrong code, and the check above shows that it
  // started no second write.
  EXPECT_EQ(harness_.coordinator->verificationFailureCount(), 0);
  harness_.releaseKeyring();
  auto replies = harness_.newPlain(first);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].payloadIf<protocol::CompanionPairingAccepted>(), nullptr) << replies[0].type();
}

// At quit the coordinator goes while a call still waits in the keyring:
// when it returns, nothing of the coordinator is touched.
TEST_F(CompanionServerKeyringWaitTest, ACallReturningAfterTheCoordinatorWentIsDropped) {
  const auto keys = harness_.addPairedDevice();
  auto device = harness_.connect();
  sendWhileHeld(device, device.handshake.authenticationRequest(keys.fingerprint));
  harness_.runtime->stop();
  // The runtime goes before the coordinator it works with. The held call outlives both and is let
  // through only afterwards.
  harness_.runtime.reset();
  harness_.coordinator.reset();
  harness_.releaseKeyring();
  // The device belongs to the test and outlives the runtime, so it can still be asked whether
  // anything was sent to it.
  EXPECT_TRUE(harness_.newBodies(device).empty());
}

}  // namespace
}  // namespace tandrel::runtime
