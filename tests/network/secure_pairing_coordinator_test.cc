/*
 * Drives the pairing coordinator through identity loading, invitations, code checks, lockouts, key
 * storage and the device list. Its work is split over a main and a keyring executor that share one
 * manual scheduler, so nothing queued runs until a test or helper drains it. A successful
 * completion stores the shared key, then updates the list, saves it and closes the invitation;
 * failures at each step are checked for what they leave behind. Time comes from a fake clock, so
 * expiry and lockouts are tested to the second without waiting. Most tests load the identity
 * first, because beginPairing needs it.
 */
#include "network/secure_pairing_coordinator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/manual_executor.h"
#include "fakes/base/captured_log.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/network/fake_secret_store.h"
#include "platform/icu/localized_standard_order.h"
#include "support/test_environment.h"

namespace tandrel::network {
namespace {

using namespace std::chrono_literals;
using Kind = SecurePairingError::Kind;

// Gives nullopt for a success and also for an error of another kind, such as a store error. A
// comparison with an expected pairing error fails in both cases instead of throwing.
template <class T>
std::optional<SecurePairingError> pairingError(const base::Expected<T, PairingFailure>& result) {
  if (result) return std::nullopt;
  if (auto* error = std::get_if<SecurePairingError>(&result.error())) return *error;
  return std::nullopt;
}

base::Bytes newDevicePublicKey() {
  auto keys = base::crypto::X25519KeyPair::generate();
  return base::Bytes(keys->publicKey.begin(), keys->publicKey.end());
}

// A six-digit code that is not `code`.
std::string wrongCode(const std::string& code) {
  char text[8];
  // Adds one and wraps at a million, so 999999 becomes 000000. The padding keeps leading zeros:
  // 000007 becomes 000008. Six digits and the terminator fit into the buffer.
  std::snprintf(text, sizeof text, "%06d", (std::stoi(code) + 1) % 1'000'000);
  return text;
}

class SecurePairingCoordinatorTest : public ::testing::Test {
 protected:
  // One scheduler feeds both executors, and the metadata store shares defaults_ with the tests,
  // which can damage the stored list or make writes fail behind the coordinator's back.
  SecurePairingCoordinatorTest()
      : main_(scheduler_.makeExecutor()),
        keyring_(scheduler_.makeExecutor()),
        secrets_(std::make_shared<testing::FakeSecretStore>()),
        defaults_(std::make_shared<testing::InMemoryUserDefaults>()),
        metadata_(std::make_shared<UserDefaultsPairingMetadataStore>(defaults_)) {}

  // Each coordinator made here works on the same secrets and defaults, so a second one behaves
  // like a later run of the program on the same data.
  std::shared_ptr<SecurePairingCoordinator> make(PairingRandomSource random = secureRandomBytes) {
    return SecurePairingCoordinator::create({secrets_, metadata_, &clock_, &main_, &keyring_,
                                             platform::localizedStandardLess, std::move(random)});
  }
  // The first call in a test creates the identity, which accounts for one write and one stored
  // item in later counts.
  std::shared_ptr<SecurePairingCoordinator> makeWithIdentity() {
    auto coordinator = make();
    coordinator->loadIdentity();
    scheduler_.runUntilIdle();
    EXPECT_TRUE(coordinator->identity());
    return coordinator;
  }
  PairingInvitation begin(SecurePairingCoordinator& coordinator, std::chrono::seconds lifetime = 300s) {
    auto invitation = coordinator.beginPairing(std::nullopt, lifetime);
    EXPECT_TRUE(invitation);
    return *invitation;
  }
  // The asynchronous calls run to their end, every queue drained.
  base::Expected<PairedClient, PairingFailure> complete(SecurePairingCoordinator& coordinator, std::string_view name,
                                                        base::ByteView publicKey, std::string_view code,
                                                        std::optional<base::Date> now = std::nullopt) {
    // The callback fills this while the scheduler is drained below, so the reference it captures
    // is still valid when it runs.
    std::optional<base::Expected<PairedClient, PairingFailure>> result;
    coordinator.completePairing(
        name, publicKey, code, nullptr, [&](auto outcome) { result = std::move(outcome); }, now);
    scheduler_.runUntilIdle();
    EXPECT_TRUE(result);
    // The fallback is reached when the callback never ran, which the expectation above has already
    // reported; it just gives the caller a value to go on with.
    return result ? std::move(*result) : base::unexpected(PairingFailure(SecurePairingError::of(Kind::noActiveInvitation)));
  }
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether there is a usable key. Tests therefore check key and *key separately.
  SecurePairingCoordinator::SharedKeyResult sharedKey(SecurePairingCoordinator& coordinator,
                                                      std::string_view fingerprint) {
    std::optional<SecurePairingCoordinator::SharedKeyResult> result;
    coordinator.lookUpSharedKey(fingerprint, [&](auto outcome) { result = std::move(outcome); });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::optional<base::Bytes>();
  }
  base::Expected<void, PairingFailure> forget(SecurePairingCoordinator& coordinator, const PairedClient& client) {
    std::optional<base::Expected<void, PairingFailure>> result;
    coordinator.forget(client, [&](auto outcome) { result = std::move(outcome); });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : base::Expected<void, PairingFailure>();
  }
  // Uses a new device key each time, so a run of wrong codes can't be told apart by device. With
  // no invitation open it starts from "0" and submits 000001.
  base::Expected<PairedClient, PairingFailure> submitWrong(SecurePairingCoordinator& coordinator) {
    const auto& open = *coordinator.activeInvitation();
    return complete(coordinator, "iPad", newDevicePublicKey(), wrongCode(open ? open->verificationCode : "0"));
  }

  // Declared first, because the two references below are taken from it during construction.
  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_;
  base::ManualExecutor& keyring_;
  testing::FakeWallClock clock_;
  std::shared_ptr<testing::FakeSecretStore> secrets_;
  std::shared_ptr<testing::InMemoryUserDefaults> defaults_;
  std::shared_ptr<UserDefaultsPairingMetadataStore> metadata_;
};

// The second call finds a load in progress and runs its callback at once, so the count is 1 before
// the scheduler moves. The first callback follows when the load ends. One read of the store shows
// that the second call started nothing.
TEST_F(SecurePairingCoordinatorTest, IdentityLoadPublishesInOrderAndIgnoresASecondCallWhileLoading) {
  auto coordinator = make();
  std::vector<bool> loading;
  auto subscription = coordinator->isLoadingIdentity().subscribe([&](bool value) { loading.push_back(value); });
  int done = 0;
  coordinator->loadIdentity([&] { ++done; });
  EXPECT_TRUE(*coordinator->isLoadingIdentity());
  coordinator->loadIdentity([&] { ++done; });
  EXPECT_EQ(done, 1);  // the second call returned at once
  scheduler_.runUntilIdle();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(secrets_->readCount(), 1);
  EXPECT_TRUE(coordinator->identity());
  EXPECT_FALSE(*coordinator->identityError());
  // The first false is the value delivered on subscribing, then come the start and the end of the
  // one load.
  EXPECT_EQ(loading, (std::vector<bool>{false, true, false}));
}

TEST_F(SecurePairingCoordinatorTest, FailedIdentityLoadPublishesTheText) {
  secrets_->failReads(KeychainSecretStoreError::operationFailed(-128));
  auto coordinator = make();
  coordinator->loadIdentity();
  scheduler_.runUntilIdle();
  EXPECT_FALSE(coordinator->identity());
  EXPECT_EQ(*coordinator->identityError(), "The keyring rejected the operation (-128).");
  EXPECT_FALSE(*coordinator->isLoadingIdentity());

  secrets_->failReads(std::nullopt);
  coordinator->loadIdentity();
  EXPECT_FALSE(*coordinator->identityError());  // cleared when the new load starts
  scheduler_.runUntilIdle();
  EXPECT_TRUE(coordinator->identity());
}

// The queued work must not keep the coordinator alive: it still reads the store, but with its
// owner gone the callback has to stay uncalled.
TEST_F(SecurePairingCoordinatorTest, IdentityLoadResultIsDroppedWhenTheCoordinatorIsGone) {
  auto coordinator = make();
  int done = 0;
  coordinator->loadIdentity([&] { ++done; });
  coordinator.reset();
  scheduler_.runUntilIdle();
  EXPECT_EQ(secrets_->readCount(), 1);  // the load ran, its result went nowhere
  EXPECT_EQ(done, 0);
}

TEST_F(SecurePairingCoordinatorTest, InvitationCarriesIdentityNonceCodeAndExpiry) {
  auto coordinator = makeWithIdentity();
  const auto& identity = *coordinator->identity();
  auto invitation = begin(*coordinator);
  EXPECT_EQ(invitation.companionPublicKey, base::Bytes(identity.publicKeyRawRepresentation().begin(),
                                                       identity.publicKeyRawRepresentation().end()));
  EXPECT_EQ(invitation.companionFingerprint, identity.fingerprint());
  EXPECT_EQ(invitation.nonce.size(), 32u);
  ASSERT_EQ(invitation.verificationCode.size(), 6u);
  EXPECT_EQ(invitation.verificationCode.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(invitation.expiresAt, clock_.now() + 300s);
  // The published invitation equals the returned one, so a view that follows the published value
  // shows the same code.
  EXPECT_EQ(*coordinator->activeInvitation(), invitation);
  EXPECT_TRUE(coordinator->isPairingOpen());
  // A second begin is allowed while the first invitation is open and yields one with its own id.
  EXPECT_NE(begin(*coordinator).id, invitation.id);
}

// No identity has been loaded, yet a lifetime of zero or less is reported as such. The lifetime is
// therefore checked first and the missing identity second.
TEST_F(SecurePairingCoordinatorTest, BeginPairingChecksInOrder) {
  auto coordinator = make();
  EXPECT_EQ(pairingError(coordinator->beginPairing(std::nullopt, 0s)), SecurePairingError::of(Kind::invalidLifetime));
  EXPECT_EQ(pairingError(coordinator->beginPairing(std::nullopt, -1s)), SecurePairingError::of(Kind::invalidLifetime));
  EXPECT_EQ(pairingError(coordinator->beginPairing(std::nullopt, 300s)),
            SecurePairingError::of(Kind::identityUnavailable));
  EXPECT_FALSE(*coordinator->activeInvitation());
}

// The four bytes are read as a big-endian number and reduced modulo 1,000,000. 0x000F4240 is
// exactly 1,000,000 and gives 000000; 0xFFFFFFFF is 4,294,967,295 and gives 967295. Small numbers
// are padded to six digits.
TEST(VerificationCode, FromBytes) {
  EXPECT_EQ(verificationCodeFromBytes({0x00, 0x0F, 0x42, 0x40}), "000000");
  EXPECT_EQ(verificationCodeFromBytes({0x00, 0x00, 0x00, 0x07}), "000007");
  EXPECT_EQ(verificationCodeFromBytes({0xFF, 0xFF, 0xFF, 0xFF}), "967295");
  EXPECT_EQ(verificationCodeFromBytes({0x00, 0x0F, 0x42, 0x3F}), "999999");
}

TEST_F(SecurePairingCoordinatorTest, RandomFailureChangesNothing) {
  auto coordinator = makeWithIdentity();
  auto working = begin(*coordinator);
  int calls = 0;
  auto failing = make([&](std::size_t count) -> base::Expected<base::Bytes, KeychainSecretStoreError> {
    // The second draw fails after the first has delivered bytes, so beginPairing stops halfway and
    // must not publish an incomplete invitation.
    if (++calls == 2) return base::unexpected(KeychainSecretStoreError::operationFailed(-1));
    return base::Bytes(count, 0);
  });
  failing->loadIdentity();
  scheduler_.runUntilIdle();
  auto result = failing->beginPairing(std::nullopt, 300s);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<KeychainSecretStoreError>(result.error()), KeychainSecretStoreError::operationFailed(-1));
  EXPECT_FALSE(*failing->activeInvitation());
  // The other coordinator works on the same stores, and its open invitation isn't affected by the
  // failure.
  EXPECT_EQ(*coordinator->activeInvitation(), working);
}

TEST_F(SecurePairingCoordinatorTest, ScriptedRandomGivesTheCodeOfItsBytes) {
  auto coordinator = make([](std::size_t count) -> base::Expected<base::Bytes, KeychainSecretStoreError> {
    // The request for four bytes is the one for the code, so it can be scripted apart from the 32
    // bytes of the nonce.
    if (count == 4) return base::Bytes{0x00, 0x0F, 0x42, 0x40};
    return base::Bytes(count, 0xAB);
  });
  coordinator->loadIdentity();
  scheduler_.runUntilIdle();
  auto invitation = begin(*coordinator);
  EXPECT_EQ(invitation.verificationCode, "000000");
  EXPECT_EQ(invitation.nonce, base::Bytes(32, 0xAB));
}

TEST_F(SecurePairingCoordinatorTest, FourWrongCodesThenTheRightOnePairsAndResetsCounters) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  // Four is the highest number of wrong codes that leaves the invitation open; a fifth would lock
  // pairing.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pairingError(submitWrong(*coordinator)), SecurePairingError::of(Kind::invalidVerificationCode));
    EXPECT_EQ(coordinator->verificationFailureCount(), i + 1);
  }
  auto paired = complete(*coordinator, "Anna's iPad", newDevicePublicKey(), invitation.verificationCode);
  ASSERT_TRUE(paired);
  // Success sets the failure count back from 4 to 0, so those mistakes don't shorten the allowance
  // of the next pairing.
  EXPECT_EQ(coordinator->verificationFailureCount(), 0);
  EXPECT_EQ(coordinator->lockoutCount(), 0);
  EXPECT_FALSE(coordinator->cooldownUntil());
  EXPECT_FALSE(*coordinator->activeInvitation());
}

// Submissions that don't have the form of a code still use up attempts. The four cases stop one
// short of the lockout, so the invitation is still open at the end; a fifth case here would close
// it.
TEST_F(SecurePairingCoordinatorTest, MalformedCodesEachCountAsOneWrongCode) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  const std::string code = invitation.verificationCode;
  // The second entry begins with the complete right code and must still fail. The last one is six
  // characters but twelve bytes in UTF-8, and its digits aren't ASCII.
  const std::string cases[] = {
      code.substr(0, 5),                             // five characters
      code + "0",                                    // seven characters
      code.substr(0, 5) + "a",                       // a letter
      "\u0661\u0662\u0663\u0664\u0665\u0666",        // six Arabic-Indic digits
  };
  int expected = 0;
  for (const auto& submitted : cases) {
    SCOPED_TRACE(submitted);
    auto result = complete(*coordinator, "iPad", newDevicePublicKey(), submitted);
    EXPECT_EQ(pairingError(result), SecurePairingError::of(Kind::invalidVerificationCode));
    EXPECT_EQ(coordinator->verificationFailureCount(), ++expected);
  }
  EXPECT_EQ(*coordinator->activeInvitation(), invitation);
}

TEST_F(SecurePairingCoordinatorTest, FifthWrongCodeLocksFor60ThenFor120Seconds) {
  auto coordinator = makeWithIdentity();
  begin(*coordinator);
  for (int i = 0; i < 4; ++i) submitWrong(*coordinator);
  // The clock stands still during the attempts, so the end of the lockout can be worked out before
  // the fifth code is sent.
  const base::Date firstUntil = clock_.now() + 60s;
  EXPECT_EQ(pairingError(submitWrong(*coordinator)), SecurePairingError::rateLimited(firstUntil));
  EXPECT_FALSE(*coordinator->activeInvitation());
  // The lockout uses up the failures: their count starts again at zero while the number of
  // lockouts goes up and sets the length of the next one.
  EXPECT_EQ(coordinator->verificationFailureCount(), 0);
  EXPECT_EQ(coordinator->lockoutCount(), 1);

  // One second before the end both ways in are still refused, and they name the original end
  // instead of a renewed one.
  clock_.advance(59s);
  EXPECT_EQ(pairingError(coordinator->beginPairing(std::nullopt, 300s)), SecurePairingError::rateLimited(firstUntil));
  auto required = coordinator->requireActiveInvitation();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), SecurePairingError::rateLimited(firstUntil));

  // Exactly 60 seconds after the lockout began pairing is open again, so the end itself no longer
  // belongs to the lockout.
  clock_.advance(1s);
  begin(*coordinator);
  EXPECT_EQ(coordinator->cooldownUntil(), firstUntil);  // stays set after it passed
  for (int i = 0; i < 4; ++i) submitWrong(*coordinator);
  EXPECT_EQ(pairingError(submitWrong(*coordinator)), SecurePairingError::rateLimited(clock_.now() + 120s));
}

TEST_F(SecurePairingCoordinatorTest, WrongCodesAndTheLockoutAreLoggedWithoutTheCode) {
  auto coordinator = makeWithIdentity();
  const std::string code = begin(*coordinator).verificationCode;
  // Capturing begins after the invitation exists, so the five lines counted below come from the
  // five codes.
  testing::CapturedCategoryLog log("pairing");
  std::vector<std::string> tried;
  for (int i = 0; i < 5; ++i) {
    // Each round derives the same wrong code from the same right one, which is why checking the
    // log for the first entry covers all five.
    tried.push_back(wrongCode(code));
    complete(*coordinator, "iPad", newDevicePublicKey(), tried.back());
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].level, base::LogLevel::notice) << lines[i].message;
  EXPECT_EQ(lines[4].level, base::LogLevel::error);
  // The fifth line reports the lockout with its length, at a higher level than the four before it.
  EXPECT_NE(lines[4].message.find("60 s"), std::string::npos) << lines[4].message;
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(code), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(tried[0]), std::string::npos) << line.message;
  }
}

TEST_F(SecurePairingCoordinatorTest, LockoutLengthsDoubleUpToTheCapWithoutOverflow) {
  auto coordinator = makeWithIdentity();
  // Seventy rounds go beyond the 63 places by which a 64-bit number could be shifted, so a length
  // computed without a bound would overflow on the way.
  for (int lockout = 0; lockout < 70; ++lockout) {
    SCOPED_TRACE(lockout);
    begin(*coordinator);
    for (int i = 0; i < 4; ++i) submitWrong(*coordinator);
    // Doubling from 60 gives 61,440 seconds for the eleventh lockout, index 10. The next step
    // would be 122,880, above the cap of one day, so from index 11 on the length stays at 86,400.
    const auto expected = lockout < 11 ? std::chrono::seconds(60LL << lockout) : 86400s;
    EXPECT_EQ(pairingError(submitWrong(*coordinator)), SecurePairingError::rateLimited(clock_.now() + expected));
    // Moves to the exact end of the lockout, where the next begin is accepted again.
    clock_.advance(expected);
  }
  EXPECT_EQ(coordinator->lockoutCount(), 70);
}

TEST_F(SecurePairingCoordinatorTest, WrongCodesAddUpAcrossInvitations) {
  auto coordinator = makeWithIdentity();
  begin(*coordinator);
  // Three failures here and two under the next invitation make five. Otherwise a new invitation
  // would be a way to get unlimited guesses.
  for (int i = 0; i < 3; ++i) submitWrong(*coordinator);
  begin(*coordinator);  // a new invitation does not reset the count
  EXPECT_EQ(pairingError(submitWrong(*coordinator)), SecurePairingError::of(Kind::invalidVerificationCode));
  EXPECT_EQ(pairingError(submitWrong(*coordinator)), SecurePairingError::rateLimited(clock_.now() + 60s));
}

TEST_F(SecurePairingCoordinatorTest, WrongCodesAddUpAcrossConnections) {
  // Two connections of different devices share the one coordinator: their
  // wrong codes count together.
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  const auto firstDevice = newDevicePublicKey();
  const auto secondDevice = newDevicePublicKey();
  for (int i = 0; i < 2; ++i) complete(*coordinator, "A", firstDevice, wrongCode(invitation.verificationCode));
  for (int i = 0; i < 2; ++i) complete(*coordinator, "B", secondDevice, wrongCode(invitation.verificationCode));
  // Two codes from each device leave the count at four, so this one locks although neither device
  // has sent five.
  auto fifth = complete(*coordinator, "A", firstDevice, wrongCode(invitation.verificationCode));
  EXPECT_EQ(pairingError(fifth), SecurePairingError::rateLimited(clock_.now() + 60s));
}

TEST_F(SecurePairingCoordinatorTest, ExpiryIsCheckedBeforeTheCode) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  submitWrong(*coordinator);
  // One second past the expiry. The failure submitted before it sets the count to 1, which lets
  // the test see whether the late code is counted.
  clock_.set(invitation.expiresAt + 1s);
  EXPECT_FALSE(coordinator->isPairingOpen());
  EXPECT_EQ(coordinator->requireActiveInvitation().error(), SecurePairingError::of(Kind::pairingClosed));
  EXPECT_TRUE(*coordinator->activeInvitation());  // an expired invitation stays until something clears it
  // Checking the expiry first means a late wrong code is reported as expired, isn't counted and
  // closes the invitation. The right code after that finds no invitation at all.
  auto result = complete(*coordinator, "iPad", newDevicePublicKey(), wrongCode(invitation.verificationCode));
  EXPECT_EQ(pairingError(result), SecurePairingError::of(Kind::invitationExpired));
  EXPECT_FALSE(*coordinator->activeInvitation());
  EXPECT_EQ(coordinator->verificationFailureCount(), 1);
  EXPECT_EQ(pairingError(complete(*coordinator, "iPad", newDevicePublicKey(), invitation.verificationCode)),
            SecurePairingError::of(Kind::noActiveInvitation));
}

TEST_F(SecurePairingCoordinatorTest, CompletionAtTheExactExpiryHasExpired) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  // The time is passed in and the clock isn't moved, so the decision rests on the argument. The
  // expiry instant itself already counts as expired.
  auto result = complete(*coordinator, "iPad", newDevicePublicKey(), invitation.verificationCode,
                                             invitation.expiresAt);
  EXPECT_EQ(pairingError(result), SecurePairingError::of(Kind::invitationExpired));
}

// The code is right but the key has 31 bytes instead of 32. That isn't a wrong code, so the count
// stays at zero and the same invitation accepts a proper key afterwards.
TEST_F(SecurePairingCoordinatorTest, ShortPublicKeyIsRefusedAndTheDeviceMayRetry) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  auto result = complete(*coordinator, "iPad", base::Bytes(31, 9), invitation.verificationCode);
  EXPECT_EQ(pairingError(result), SecurePairingError::of(Kind::invalidClientPublicKey));
  EXPECT_EQ(*coordinator->activeInvitation(), invitation);
  EXPECT_EQ(coordinator->verificationFailureCount(), 0);
  EXPECT_EQ(secrets_->writeCount(), 1);  // only the identity
  EXPECT_TRUE(complete(*coordinator, "iPad", newDevicePublicKey(), invitation.verificationCode));
}

// Reports the missing identity without closing the invitation or counting a failure, so the device
// can use the same code once a later load succeeds.
TEST_F(SecurePairingCoordinatorTest, RightCodeWithoutIdentityIsIdentityUnavailable) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  // A later failed load replaces the identity with none; the invitation stays.
  secrets_->failReads(KeychainSecretStoreError::operationFailed(-1));
  coordinator->loadIdentity();
  scheduler_.runUntilIdle();
  ASSERT_FALSE(coordinator->identity());
  EXPECT_EQ(pairingError(complete(*coordinator, "iPad", newDevicePublicKey(), invitation.verificationCode)),
            SecurePairingError::of(Kind::identityUnavailable));
  EXPECT_EQ(*coordinator->activeInvitation(), invitation);
  EXPECT_EQ(coordinator->verificationFailureCount(), 0);
}

// The script gets the companion's public key and the nonce in hex and prints a device public key
// and the pairing key it derived. The coordinator then pairs with that device key and must arrive
// at the same bytes, so both ends agree on the derivation.
TEST_F(SecurePairingCoordinatorTest, PairingKeyMatchesAnIndependentDerivation) {
  TANDREL_REQUIRE_TOOL("/usr/bin/python3");
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  std::string output;
  const auto script = (testing::sourceDir() / "tests/peers/pairing_key_peer.py").string();
  ASSERT_EQ(testing::runShell("/usr/bin/python3 '" + script + "' " + base::toHex(invitation.companionPublicKey) + " " +
                                  base::toHex(invitation.nonce),
                              &output),
            0);
  // The stream splits on whitespace, so it doesn't matter whether the two values stand on one line
  // or on two.
  std::istringstream lines(output);
  std::string devicePublicHex, keyHex;
  lines >> devicePublicHex >> keyHex;
  base::Bytes devicePublic;
  ASSERT_TRUE(base::fromHex(devicePublicHex, devicePublic));

  auto paired = complete(*coordinator, "iPad", devicePublic, invitation.verificationCode);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->fingerprint, CompanionIdentity::fingerprint(devicePublic));
  // The account prefix is written out here, so a changed prefix, which would lose stored keys, is
  // noticed.
  auto stored = secrets_->stored("pairing.shared-key." + paired->fingerprint);
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::toHex(*stored), keyHex);
  auto shared = sharedKey(*coordinator, paired->fingerprint);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, stored);
}

// The same public key gives the same fingerprint, so the second pairing replaces the entry and the
// key. The clock moves by ten seconds in between to show that the date is the newer one.
TEST_F(SecurePairingCoordinatorTest, SameDeviceTwiceKeepsOneEntryAndOneKey) {
  auto coordinator = makeWithIdentity();
  const auto device = newDevicePublicKey();
  ASSERT_TRUE(complete(*coordinator, "Old name", device, begin(*coordinator).verificationCode));
  clock_.advance(10s);
  auto again = complete(*coordinator, "New name", device, begin(*coordinator).verificationCode);
  ASSERT_TRUE(again);
  ASSERT_EQ(coordinator->pairedClients()->size(), 1u);
  EXPECT_EQ(coordinator->pairedClients()->front().name, "New name");
  EXPECT_EQ(coordinator->pairedClients()->front().pairedAt, clock_.now());
  EXPECT_EQ(secrets_->itemCount(), 2u);  // identity + one shared key

  ASSERT_TRUE(complete(*coordinator, "New name", newDevicePublicKey(), begin(*coordinator).verificationCode));
  EXPECT_EQ(coordinator->pairedClients()->size(), 2u);
  // The list read back from the defaults equals the one in memory, in content and order.
  EXPECT_EQ(metadata_->load(), *coordinator->pairedClients());
}

// Spaces and line breaks are cut from both ends but kept inside. If nothing is left, the name
// falls back to "iPad", so an entry never has a blank name in the list.
TEST_F(SecurePairingCoordinatorTest, NamesAreTrimmedOrDefaulted) {
  struct Case {
    const char* name;
    std::string given;
    std::string stored;
  } cases[] = {
      {"only spaces and line breaks", " \n\t\r\n ", "iPad"},
      {"empty", "", "iPad"},
      {"surrounding spaces", "  Anna's iPad \n", "Anna's iPad"},
      {"inner spaces kept", "My  iPad", "My  iPad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each case, on the same stores: it loads the existing identity and the
    // devices that earlier cases paired.
    auto coordinator = makeWithIdentity();
    auto paired = complete(*coordinator, c.given, newDevicePublicKey(), begin(*coordinator).verificationCode);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->name, c.stored);
  }
}

TEST_F(SecurePairingCoordinatorTest, ListIsSortedInLocalizedStandardOrderAndStably) {
  auto coordinator = makeWithIdentity();
  // The order of pairing matters: "Anna" is paired before "anna", and the two are expected in that
  // same order. The number in a name counts by value, so 2 comes before 10 whatever the case of
  // the letters.
  for (const char* name : {"iPad 10", "ipad 2", "Anna", "anna"}) {
    ASSERT_TRUE(complete(*coordinator, name, newDevicePublicKey(), begin(*coordinator).verificationCode));
  }
  std::vector<std::string> names;
  for (const auto& client : *coordinator->pairedClients()) names.push_back(client.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "anna", "ipad 2", "iPad 10"}));
}

// The key is stored and the list in memory changed before the save is tried, so both remain when
// it fails. The invitation stays open and the earlier failure stays counted, because the pairing
// didn't succeed; the device can try again with the same code.
TEST_F(SecurePairingCoordinatorTest, SaveFailureLeavesKeyAndListButKeepsTheInvitationOpen) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  submitWrong(*coordinator);
  // Set after the identity was stored, and it affects the defaults, not the secret store, so the
  // key write still goes through.
  defaults_->failWrites = true;
  auto paired = complete(*coordinator, "iPad", newDevicePublicKey(), invitation.verificationCode);
  ASSERT_FALSE(paired);
  EXPECT_TRUE(std::holds_alternative<PairingMetadataStoreError>(paired.error()));
  EXPECT_EQ(coordinator->pairedClients()->size(), 1u);
  EXPECT_EQ(secrets_->itemCount(), 2u);
  EXPECT_EQ(*coordinator->activeInvitation(), invitation);
  EXPECT_EQ(coordinator->verificationFailureCount(), 1);
}

// The key is written before the list is touched. When that fails, the list is empty and the
// defaults have seen no write, so no device is listed without a key.
TEST_F(SecurePairingCoordinatorTest, KeyWriteFailureIsPassedOnAndNothingElseChanges) {
  auto coordinator = makeWithIdentity();
  auto invitation = begin(*coordinator);
  secrets_->failWrites(KeychainSecretStoreError::operationFailed(-61));
  auto paired = complete(*coordinator, "iPad", newDevicePublicKey(), invitation.verificationCode);
  ASSERT_FALSE(paired);
  EXPECT_EQ(errorDescription(paired.error()), "The keyring rejected the operation (-61).");
  EXPECT_TRUE(coordinator->pairedClients()->empty());
  EXPECT_EQ(defaults_->writeCount, 0);
  EXPECT_EQ(*coordinator->activeInvitation(), invitation);
}

TEST_F(SecurePairingCoordinatorTest, ReusableInvitation) {
  auto coordinator = makeWithIdentity();
  auto first = begin(*coordinator);
  // Of the 300 seconds 200 have passed, and the 100 left satisfy the 90 that the caller asks for.
  clock_.advance(200s);  // 100 s left
  auto reused = coordinator->reusableInvitation(90s);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, first);
  clock_.advance(20s);  // 80 s left
  auto renewed = coordinator->reusableInvitation(90s);
  ASSERT_TRUE(renewed);
  // With 80 seconds left the old invitation is too short, so a complete new one with its own id,
  // nonce and full lifetime replaces it.
  EXPECT_NE(renewed->id, first.id);
  EXPECT_NE(renewed->nonce, first.nonce);
  EXPECT_EQ(renewed->expiresAt, clock_.now() + 300s);
  EXPECT_EQ(*coordinator->activeInvitation(), *renewed);
}

// With no paired device the call opens an invitation, and a repeated call returns the same one.
// Once a device is paired it opens none, and it clears an expired invitation instead of returning
// it.
TEST_F(SecurePairingCoordinatorTest, FirstLaunchInvitation) {
  auto coordinator = makeWithIdentity();
  auto created = coordinator->firstLaunchInvitation();
  ASSERT_TRUE(created);
  // The outer value means that the call succeeded, the inner one that there is an invitation.
  // Further down the outer stays true while the inner is empty.
  ASSERT_TRUE(*created);
  auto same = coordinator->firstLaunchInvitation();
  EXPECT_EQ(*same, *created);

  ASSERT_TRUE(complete(*coordinator, "iPad", newDevicePublicKey(), (*created)->verificationCode));
  auto expired = begin(*coordinator, 10s);
  clock_.advance(11s);
  int notifications = 0;
  auto subscription = coordinator->activeInvitation().subscribe([&](const auto&) { ++notifications; });
  auto none = coordinator->firstLaunchInvitation();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*coordinator->activeInvitation());
  auto stillNone = coordinator->firstLaunchInvitation();
  EXPECT_FALSE(*stillNone);
  // The second assignment changes nothing but still notifies, so observers must cope with being
  // told the same value twice.
  EXPECT_EQ(notifications, 3);  // at subscription, then on both assignments to none
  (void)expired;
}

// The key goes first. If its deletion fails, the device stays in memory and in the stored list, so
// the user still sees it and can try again.
TEST_F(SecurePairingCoordinatorTest, ForgetDeletesTheKeyThenSavesTheList) {
  auto coordinator = makeWithIdentity();
  auto paired = complete(*coordinator, "iPad", newDevicePublicKey(), begin(*coordinator).verificationCode);
  ASSERT_TRUE(paired);

  secrets_->failDeletes(KeychainSecretStoreError::operationFailed(-25244));
  auto refused = forget(*coordinator, *paired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(coordinator->pairedClients()->size(), 1u);
  EXPECT_EQ(metadata_->load().size(), 1u);

  secrets_->failDeletes(std::nullopt);
  ASSERT_TRUE(forget(*coordinator, *paired));
  EXPECT_TRUE(coordinator->pairedClients()->empty());
  EXPECT_TRUE(metadata_->load().empty());
  EXPECT_FALSE(secrets_->stored("pairing.shared-key." + paired->fingerprint));
  EXPECT_TRUE(forget(*coordinator, *paired));  // the key is already gone: still fine
}

TEST_F(SecurePairingCoordinatorTest, SharedKeyOfAnUnknownDeviceIsNone) {
  auto coordinator = makeWithIdentity();
  // A device on no list is an ordinary empty answer, not an error.
  auto key = sharedKey(*coordinator, "00:11:22:33:44:55:66:77:88:99");
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
}

TEST_F(SecurePairingCoordinatorTest, UnreadableStoredListIsKeptAsideAndItsDevicesAreRefused) {
  const std::string key(kPairedClientsDefaultsKey);
  // A device paired before the list was damaged: its key is still stored.
  const base::Bytes earlierDevice = newDevicePublicKey();
  const std::string earlier = CompanionIdentity::fingerprint(earlierDevice);
  secrets_->put(std::string(kPairingKeyPrefix) + earlier, base::Bytes(32, 0x11));
  // The entry has no publicKey and no pairedAt, so the list can't be decoded, although it still
  // names the device.
  const base::Bytes damaged = base::toBytes(R"([{"name":"Anna","fingerprint":")" + earlier + R"("}])");
  ASSERT_TRUE(defaults_->setValue(key, damaged));

  testing::CapturedCategoryLog log("pairing");
  auto coordinator = makeWithIdentity();
  EXPECT_TRUE(coordinator->pairedClients()->empty());
  EXPECT_EQ(defaults_->data(key + ".unreadable"), damaged);
  // A single line for the whole start. The earlier device's key isn't reported as removed, because
  // the kept copy names its fingerprint.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::LogLevel::error);
  EXPECT_NE(log.lines()[0].message.find(key + ".unreadable"), std::string::npos) << log.lines()[0].message;

  ASSERT_TRUE(complete(*coordinator, "iPad", newDevicePublicKey(), begin(*coordinator).verificationCode));
  EXPECT_EQ(metadata_->load().size(), 1u);
  EXPECT_EQ(defaults_->data(key + ".unreadable"), damaged);  // the copy outlives the next save

  // A device on no entry is refused without asking the store.
  const int reads = secrets_->readCount();
  // The key of this device is still in the store, but being absent from the list decides, and the
  // unchanged read count shows that the store wasn't consulted.
  auto refused = sharedKey(*coordinator, earlier);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(secrets_->readCount(), reads);
}

// A shared key must have exactly 32 bytes. The lengths tried include one below and one above that,
// and each leads to an empty answer plus a log line instead of the bytes.
TEST_F(SecurePairingCoordinatorTest, StoredKeyOfTheWrongLengthIsDamagedAndNeverUsed) {
  struct Case {
    const char* name;
    std::size_t length;
  } cases[] = {{"empty", 0}, {"16 bytes", 16}, {"31 bytes", 31}, {"33 bytes", 33}};
  auto coordinator = makeWithIdentity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case pairs a new device, so the rule of logging a damaged key once per device can't
    // hide the line of a later case.
    auto paired = complete(*coordinator, "iPad", newDevicePublicKey(), begin(*coordinator).verificationCode);
    ASSERT_TRUE(paired);
    const std::string account = std::string(kPairingKeyPrefix) + paired->fingerprint;
    const base::Bytes stored(c.length, 0xC3);
    secrets_->put(account, stored);
    testing::CapturedCategoryLog log("pairing");
    auto key = sharedKey(*coordinator, paired->fingerprint);
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0].message;
    EXPECT_NE(line.find(paired->fingerprint), std::string::npos) << line;
    EXPECT_NE(line.find("damaged"), std::string::npos) << line;
    // The hex form of an empty key is an empty string, which find locates in any text, so this
    // check makes sense for the other lengths alone.
    if (c.length > 0) {
      EXPECT_EQ(line.find(base::toHex(stored)), std::string::npos) << line;
    }
    // Asked again (a device retrying): refused again, logged once.
    EXPECT_FALSE(*sharedKey(*coordinator, paired->fingerprint));
    // The second lookup got the same answer, but the number of lines is still 1, so a device that
    // keeps retrying can't fill the log.
    EXPECT_EQ(log.lines().size(), 1u);
  }
  // A store that itself finds the value unusable is treated alike.
  auto paired = complete(*coordinator, "iPad", newDevicePublicKey(), begin(*coordinator).verificationCode);
  ASSERT_TRUE(paired);
  // Here the fake reports the unusable value itself. The lookup turns this error into an empty
  // answer, unlike a load of the identity, which fails with it.
  secrets_->failReads(KeychainSecretStoreError::invalidStoredValue());
  testing::CapturedCategoryLog log("pairing");
  auto key = sharedKey(*coordinator, paired->fingerprint);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_EQ(log.lines().size(), 1u);
}

// The counterpart to the damaged keys: a full key written by the pairing itself is returned, and
// nothing is logged.
TEST_F(SecurePairingCoordinatorTest, SharedKeyOfAListedDeviceWithAFullKeyIsReturned) {
  auto coordinator = makeWithIdentity();
  auto paired = complete(*coordinator, "iPad", newDevicePublicKey(), begin(*coordinator).verificationCode);
  ASSERT_TRUE(paired);
  testing::CapturedCategoryLog log("pairing");
  auto key = sharedKey(*coordinator, paired->fingerprint);
  ASSERT_TRUE(key);
  ASSERT_TRUE(*key);
  EXPECT_EQ((*key)->size(), 32u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SecurePairingErrorText, Texts) {
  struct Case {
    SecurePairingError::Kind kind;
    const char* text;
  } cases[] = {
      {Kind::invalidLifetime, "The pairing duration is invalid."},
      {Kind::identityUnavailable, "The secure Companion identity is unavailable."},
      {Kind::noActiveInvitation, "No pairing is in progress."},
      {Kind::pairingClosed, "Open New Code in the Tandrel Companion menu on the computer to pair another iPad."},
      {Kind::invitationExpired, "The pairing code expired."},
      {Kind::invalidVerificationCode, "The pairing code is incorrect."},
      {Kind::invalidClientPublicKey, "The iPad public key is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // These texts are compared word for word, and the protocol document quotes them, so a new
    // wording has to be made in all three places.
    EXPECT_EQ(SecurePairingError::of(c.kind).errorDescription(), c.text);
  }
}

TEST(SecurePairingErrorText, RateLimitedDateIsEnglishInTheLocalTimeZone) {
  const char* previous = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = previous ? previous : "";
  auto date = [](int year, int month, int day, int hour, int minute, std::chrono::nanoseconds extra = {}) {
    // Builds the instant in UTC; the expected texts then show it in the zone of the case. 15:07 is
    // 10:07 AM in New York in January, and 20:00 on December 31 is 5:00 AM on January 1 in Tokyo.
    return base::Date(std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
                      std::chrono::minutes(minute) + extra);
  };
  struct Case {
    const char* zone;
    base::Date date;
    const char* text;
  } cases[] = {
      {"UTC", date(2025, 1, 5, 15, 7), "Jan 5, 2025, 3:07 PM"},
      {"UTC", date(2024, 12, 31, 0, 0), "Dec 31, 2024, 12:00 AM"},
      {"UTC", date(2024, 6, 15, 12, 30), "Jun 15, 2024, 12:30 PM"},
      {"UTC", date(2024, 9, 9, 11, 59), "Sep 9, 2024, 11:59 AM"},
      {"America/New_York", date(2025, 1, 5, 15, 7), "Jan 5, 2025, 10:07 AM"},
      {"Asia/Tokyo", date(2024, 12, 31, 20, 0), "Jan 1, 2025, 5:00 AM"},
      // A lockout that ends within a minute shows the next one.
      {"UTC", date(2026, 12, 19, 9, 16, 31s), "Dec 19, 2026, 9:17 AM"},
      {"UTC", date(2026, 12, 19, 9, 16, 1ns), "Dec 19, 2026, 9:17 AM"},
      {"UTC", date(2024, 12, 31, 23, 59, 42s), "Jan 1, 2025, 12:00 AM"},
      {"UTC", date(2024, 9, 9, 11, 59, 59s), "Sep 9, 2024, 12:00 PM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    // The zone belongs to the whole process, and tzset makes the C library read the new value
    // before the date is formatted.
    setenv("TZ", c.zone, 1);
    tzset();
    // The text shows minutes and no seconds, so a fraction of a minute is rounded up: 9:16:31, and
    // even one nanosecond past 9:16, becomes 9:17. Rounded down, it would invite a try that is
    // still refused. Full minutes stay as they are.
    EXPECT_EQ(SecurePairingError::rateLimited(c.date).errorDescription(),
              std::string("Too many incorrect codes. Try again after ") + c.text + ".");
  }
  // An unset variable and an empty one differ: unset means the system's zone, empty means UTC. So
  // the variable is removed when it wasn't there before, and later tests see the zone they started
  // with.
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Device implementers read the refusal texts in docs/protocol.md.
TEST(SecurePairingErrorText, TheProtocolDocumentQuotesEveryTextAsSent) {
  std::ifstream file(testing::sourceDir() / "docs/protocol.md");
  // Fatal, because without the document each of the searches below would fail and hide the real
  // cause.
  ASSERT_TRUE(file);
  std::ostringstream read;
  read << file.rdbuf();
  const std::string document = read.str();
  for (auto kind : {Kind::invalidLifetime, Kind::identityUnavailable, Kind::noActiveInvitation, Kind::pairingClosed,
                    Kind::invitationExpired, Kind::invalidVerificationCode, Kind::invalidClientPublicKey}) {
    // The quotation marks are part of the search, so a text that merely begins or ends like the
    // documented one doesn't count.
    const std::string quoted = "\"" + SecurePairingError::of(kind).errorDescription() + "\"";
    EXPECT_NE(document.find(quoted), std::string::npos) << quoted;
  }
  // The date changes with each lockout, so the document carries a placeholder and this text is
  // compared by itself.
  EXPECT_NE(document.find("\"Too many incorrect codes. Try again after <date>.\""), std::string::npos);
}

// The lockout tests compare errors with an exact end time. That proves something because two
// rate-limited errors with different dates, here one second apart, are unequal.
TEST(SecurePairingErrorText, EqualityComparesTheDateOfRateLimited) {
  const base::Date a = base::dateFromSecondsSince2001(1000);
  EXPECT_EQ(SecurePairingError::rateLimited(a), SecurePairingError::rateLimited(a));
  EXPECT_NE(SecurePairingError::rateLimited(a), SecurePairingError::rateLimited(a + 1s));
  EXPECT_NE(SecurePairingError::of(Kind::pairingClosed), SecurePairingError::of(Kind::invitationExpired));
}

}  // namespace
}  // namespace tandrel::network
