// Keys of devices that are on no list: which ones the running app's first
// identity load deletes, and when it deletes nothing.

#include "network/orphaned_pairing_keys.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/bytes.h"
#include "base/json.h"
#include "base/manual_executor.h"
#include "fakes/base/captured_log.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/network/fake_secret_store.h"
#include "network/secure_pairing_coordinator.h"
#include "platform/icu/localized_standard_order.h"

namespace tandrel::network {
namespace {

// Three well-formed fingerprints that differ in every pair, so a search for one of them in stored
// text can't hit another.
const std::string kListed = "0A:0A:0A:0A:0A:0A:0A:0A:0A:01";
const std::string kInKeptCopy = "0B:0B:0B:0B:0B:0B:0B:0B:0B:02";
const std::string kOrphan = "0C:0C:0C:0C:0C:0C:0C:0C:0C:03";
// Not an account this system writes: never ours to delete.
const std::string kForeignAccount = std::string(kPairingKeyPrefix) + "not-a-fingerprint";

std::string account(const std::string& fingerprint) { return std::string(kPairingKeyPrefix) + fingerprint; }

// Encodes entries with the list's own JSON encoder. The public key doesn't hash to the
// fingerprint, so these tests depend on the fingerprint text in the list and not on the key beside
// it.
base::Bytes listOf(const std::vector<std::string>& fingerprints) {
  std::vector<PairedClient> clients;
  for (const auto& fingerprint : fingerprints) {
    clients.push_back({"iPad", fingerprint, base::Bytes(32, 0x07), base::Date(std::chrono::seconds(1'700'000'000))});
  }
  return base::toBytes(base::encodeJson(clients).value());
}

// A list cut short mid-entry: no decoder reads it, but it names its devices.
std::string truncatedListNaming(const std::string& fingerprint) {
  const base::Bytes list = listOf({fingerprint});
  const std::string text(base::asText(list));
  // Keeps the whole fingerprint and three characters after it, the closing quote being the first,
  // so the device can still be found by a text search.
  return text.substr(0, text.find(fingerprint) + fingerprint.size() + 3);
}

class OrphanedPairingKeysTest : public ::testing::Test {
 protected:
  // Both executors come from one scheduler, so a single runUntilIdle drains the main queue and the
  // background queue, including work that one posts to the other.
  OrphanedPairingKeysTest() : main_(scheduler_.makeExecutor()), background_(scheduler_.makeExecutor()) {}

  // The coordinator as a process builds it: its construction is the load.
  std::shared_ptr<SecurePairingCoordinator> start(UnreadableList mode = UnreadableList::keepCopy) {
    // Makes a new metadata store over the current defaults each time. Since the list is read
    // during construction, a test has to fill the defaults before it calls this.
    return SecurePairingCoordinator::create(
        {secrets_, std::make_shared<UserDefaultsPairingMetadataStore>(defaults_, mode), &clock_, &main_,
         &background_, platform::localizedStandardLess});
  }
  // When this returns, the load, any cleanup and the publishing have all run.
  void loadIdentity(SecurePairingCoordinator& coordinator) {
    coordinator.loadIdentity();
    scheduler_.runUntilIdle();
  }
  void putKeys(const std::vector<std::string>& fingerprints) {
    for (const auto& fingerprint : fingerprints) secrets_->put(account(fingerprint), base::Bytes(32, 0x5A));
  }
  // Reports in the fixed order listed, kept copy, orphan, so expected lists must be written in
  // that order too. The foreign account isn't covered and has to be checked on its own.
  std::vector<std::string> storedKeys() const {
    std::vector<std::string> left;
    for (const auto& fingerprint : {kListed, kInKeptCopy, kOrphan}) {
      if (secrets_->stored(account(fingerprint))) left.push_back(fingerprint);
    }
    return left;
  }

  // Must stay declared before the two references below, which are obtained from it in the
  // constructor's initialiser list.
  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_;
  base::ManualExecutor& background_;
  testing::FakeWallClock clock_;
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  std::shared_ptr<testing::InMemoryUserDefaults> defaults_ = std::make_shared<testing::InMemoryUserDefaults>();
};

// A device key goes when no list, kept copy or set-aside settings file names its fingerprint. If
// one of these sources can't be read nothing goes, since the missing part might name the device.
// One case stores copy number 3 without numbers 1 and 2, so a gap in the numbering must not end
// the search.
TEST_F(OrphanedPairingKeysTest, WhichKeysTheFirstIdentityLoadDeletes) {
  const std::string listKey(kPairedClientsDefaultsKey);
  struct Case {
    const char* name;
    // Puts the case's list and copies into fresh defaults before the coordinator exists.
    std::function<void(testing::InMemoryUserDefaults&)> stored;
    // With onlyLog even a readable list leads to no deletion, although the same list under
    // keepCopy removes two of the three keys.
    UnreadableList mode;
    std::vector<std::string> left;
  } cases[] = {
      {"a key on the list stays, a key on no list goes",
       [&](auto& d) { ASSERT_TRUE(d.setValue(listKey, listOf({kListed}))); }, UnreadableList::keepCopy, {kListed}},
      {"no list at all (a crash in the first pairing): every device key goes", [](auto&) {},
       UnreadableList::keepCopy, {}},
      {"a kept unreadable copy keeps the keys it names",
       [&](auto& d) {
         ASSERT_TRUE(d.setValue(listKey, listOf({kListed})));
         ASSERT_TRUE(d.setValue(unreadableCopyKey(listKey, 1), base::toBytes(truncatedListNaming(kInKeptCopy))));
       },
       UnreadableList::keepCopy, {kListed, kInKeptCopy}},
      {"a later kept copy, kept as text, counts alike",
       [&](auto& d) { ASSERT_TRUE(d.setValue(unreadableCopyKey(listKey, 3), truncatedListNaming(kInKeptCopy))); },
       UnreadableList::keepCopy, {kInKeptCopy}},
      {"a settings file set aside whole keeps the keys it names",
       [&](auto& d) { d.setAside = "{\"" + listKey + "\": {\"type\": \"data\", \"value\": \"" + kInKeptCopy + "\""; },
       UnreadableList::keepCopy, {kInKeptCopy}},
      {"the list unreadable now: nothing goes",
       [&](auto& d) { ASSERT_TRUE(d.setValue(listKey, base::toBytes("[{\"name\":"))); }, UnreadableList::keepCopy,
       {kListed, kInKeptCopy, kOrphan}},
      {"the list stored as another type: nothing goes",
       [&](auto& d) { ASSERT_TRUE(d.setValue(listKey, std::string("[]"))); }, UnreadableList::keepCopy,
       {kListed, kInKeptCopy, kOrphan}},
      {"the settings file does not parse: nothing goes", [](auto& d) { d.unreadable = true; },
       UnreadableList::keepCopy, {kListed, kInKeptCopy, kOrphan}},
      {"the set-aside settings cannot be read: nothing goes", [](auto& d) { d.setAsideUnreadable = true; },
       UnreadableList::keepCopy, {kListed, kInKeptCopy, kOrphan}},
      {"the command line's reading: nothing goes",
       [&](auto& d) { ASSERT_TRUE(d.setValue(listKey, listOf({kListed}))); }, UnreadableList::onlyLog,
       {kListed, kInKeptCopy, kOrphan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, because the previous one has deleted keys and left lists and copies
    // behind.
    secrets_ = std::make_shared<testing::FakeSecretStore>();
    defaults_ = std::make_shared<testing::InMemoryUserDefaults>();
    c.stored(*defaults_);
    putKeys({kListed, kInKeptCopy, kOrphan});
    secrets_->put(kForeignAccount, base::Bytes(32, 0x01));
    auto coordinator = start(c.mode);
    loadIdentity(*coordinator);
    // Fatal, because the cleanup belongs to a successful load: without an identity the cases that
    // expect nothing to go would pass without having tested anything.
    ASSERT_TRUE(coordinator->identity());
    EXPECT_EQ(storedKeys(), c.left);
    EXPECT_TRUE(secrets_->stored(kForeignAccount));
    // The load itself wrote this key, and its account doesn't begin with the pairing prefix, so
    // the cleanup has to pass it over.
    EXPECT_TRUE(secrets_->stored(std::string(kIdentityAccount)));
  }
}

// The line must name the device so that a deletion can be traced, but must not contain the hex
// form of the deleted key.
TEST_F(OrphanedPairingKeysTest, EachDeletionIsLoggedByFingerprintWithoutTheKey) {
  const base::Bytes secret(32, 0xE7);
  secrets_->put(account(kOrphan), secret);
  testing::CapturedCategoryLog log("pairing");
  auto coordinator = start();
  loadIdentity(*coordinator);
  ASSERT_EQ(log.lines().size(), 1u);
  const auto line = log.lines()[0];
  EXPECT_EQ(line.level, base::LogLevel::notice);
  EXPECT_NE(line.message.find(kOrphan), std::string::npos) << line.message;
  EXPECT_EQ(line.message.find(base::toHex(secret)), std::string::npos) << line.message;
}

// Whoever reacts to the end of loading must find the orphans already removed, so the deletion has
// to come before the change is published.
TEST_F(OrphanedPairingKeysTest, TheKeysAreGoneBeforeTheIdentityIsPublished) {
  putKeys({kOrphan});
  auto coordinator = start();
  std::vector<bool> orphanStoredWhenPublished;
  auto subscription = coordinator->isLoadingIdentity().subscribe([&](bool loading) {
    // Records whether the key is stored at each moment the flag is false; the true in between is
    // ignored.
    if (!loading) orphanStoredWhenPublished.push_back(secrets_->stored(account(kOrphan)).has_value());
  });
  coordinator->loadIdentity();
  EXPECT_TRUE(secrets_->stored(account(kOrphan))) << "nothing is deleted on the main executor";
  scheduler_.runUntilIdle();
  // Published once at subscription (before the load) and once after it.
  EXPECT_EQ(orphanStoredWhenPublished, (std::vector<bool>{true, false}));
}

TEST_F(OrphanedPairingKeysTest, AFailedIdentityLoadDefersTheCleanupToTheLoadThatSucceeds) {
  putKeys({kOrphan});
  auto coordinator = start();
  secrets_->failReads(KeychainSecretStoreError::operationFailed(4));
  loadIdentity(*coordinator);
  EXPECT_FALSE(coordinator->identity());
  // The failed load must not touch the keys. The next successful load on the same coordinator does
  // the cleanup that was put off.
  EXPECT_EQ(secrets_->deleteCount(), 0);
  secrets_->failReads(std::nullopt);
  loadIdentity(*coordinator);
  ASSERT_TRUE(coordinator->identity());
  EXPECT_TRUE(storedKeys().empty());
}

// Calls the cleanup function directly, without a coordinator, and takes it through a failed
// listing, a failed deletion and a success on the same two keys.
TEST_F(OrphanedPairingKeysTest, FailuresAreLoggedAndDeleteNothingElse) {
  testing::FakeSecretStore store;
  store.put(account(kListed), base::Bytes(32, 1));
  store.put(account(kOrphan), base::Bytes(32, 2));
  const FingerprintSet keep{kListed};
  testing::CapturedCategoryLog log("pairing");

  store.failListing(KeychainSecretStoreError::operationFailed(2));
  // Without a listing there is nothing to judge, so the function returns an empty result, deletes
  // nothing and logs one error.
  EXPECT_TRUE(deleteOrphanedPairingKeys(store, keep).empty());
  EXPECT_EQ(store.deleteCount(), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::LogLevel::error);

  // Emptied so that the next count covers the failed deletion alone.
  log.clear();
  store.failListing(std::nullopt);
  store.failDeletes(KeychainSecretStoreError::operationFailed(5));
  // A key whose deletion failed isn't reported as deleted; the log names its fingerprint instead.
  EXPECT_TRUE(deleteOrphanedPairingKeys(store, keep).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::LogLevel::error);
  EXPECT_NE(log.lines()[0].message.find(kOrphan), std::string::npos) << log.lines()[0].message;

  store.failDeletes(std::nullopt);
  // The result holds fingerprints, not account names, and the key in the keep set is still there
  // afterwards.
  EXPECT_EQ(deleteOrphanedPairingKeys(store, keep), std::vector<std::string>{kOrphan});
  EXPECT_TRUE(store.stored(account(kListed)));
}

}  // namespace
}  // namespace tandrel::network
