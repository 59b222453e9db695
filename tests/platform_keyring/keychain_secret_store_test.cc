/*
 * Exercises the libsecret-backed store against a private GNOME keyring and cross-checks it with
 * secret-tool, so that a mistake made alike in the store's writing and reading still shows. The
 * fixture starts one keyring on first use and points this process at its bus; the shell helpers
 * reach the same bus through their own environment. Because the tests share that keyring, they
 * delete the items they leave and the locking test unlocks it again, or later tests would see the
 * remains. Items are told apart by two attributes, service and account.
 */
#include "platform/keyring/keychain_secret_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/expected_blocking.h"
#include "network/companion_identity.h"
#include "support/gnome_keyring.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

using network::KeychainSecretStoreError;

// The helpers pass this to secret-tool as the service attribute, so it has to match what the store
// is constructed with.
const std::string kService = "com.quillfen.tandrel.companion.secrets";

class KeychainSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The requirements come before the first call to keyring(), which would otherwise start a
    // keyring on a system that cannot run the suite.
    TANDREL_REQUIRE_GNOME_KEYRING_WITHOUT_DISPLAY();
    TANDREL_REQUIRE_TOOL("secret-tool");
    ASSERT_TRUE(keyring().ok()) << keyring().log();
  }
  static void TearDownTestSuite() {
    // The keyring goes first because its files live inside the folder, which must outlast it.
    keyring_.reset();
    folder_.reset();
  }

  // One keyring for the whole suite, started by its first test: libsecret
  // keeps its bus connection for the life of the process. No display, so no
  // unlock prompt can be answered.
  static testing::GnomeKeyring& keyring() {
    if (!keyring_) {
      folder_ = std::make_unique<testing::TempDir>();
      keyring_ = std::make_unique<testing::GnomeKeyring>(folder_->path() / "keyring");
      // libsecret in this process finds the session bus through this variable, so it must be set
      // before the first store call opens the connection. If the keyring failed to start, the
      // variable is left alone and SetUp stops the test on ok().
      if (keyring_->ok()) setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->busAddress().c_str(), 1);
    }
    return *keyring_;
  }

  // Runs a command against the suite's keyring.
  static int run(const std::string& command, std::string* output = nullptr) {
    return testing::runShell("DBUS_SESSION_BUS_ADDRESS=" + testing::shellQuoted(keyring().busAddress()) + " " + command,
                             output);
  }

  // What `secret-tool lookup` returns for the account, byte for byte.
  std::optional<base::Bytes> lookedUp(const std::string& service, const std::string& account) {
    std::string output;
    // Any non-zero exit counts as no item, so a lookup that failed for another reason looks the
    // same as a missing one.
    if (run("secret-tool lookup service '" + service + "' account '" + account + "'", &output) != 0) {
      return std::nullopt;
    }
    return base::toBytes(output);
  }
  int itemCount(const std::string& service, const std::string& account) {
    std::string output;
    run("secret-tool search --all service '" + service + "' account '" + account + "' 2>&1", &output);
    int count = 0;
    std::istringstream lines(output);
    // secret-tool heads each item it finds with its object path in brackets, so lines starting
    // with "[/" are counted; rfind with position 0 tests the start of the line only. Two stored
    // copies of an account would give 2.
    for (std::string line; std::getline(lines, line);) count += line.rfind("[/", 0) == 0;
    return count;
  }
  void storeWithSecretTool(const std::string& account, const base::Bytes& value) {
    const auto file = folder_->path() / "value";
    // The value travels through a file to standard input, because a command line cannot carry zero
    // bytes. The stream is a temporary, so the file is flushed and closed by the end of this
    // statement, before the command reads it. Opening truncates, so a shorter value leaves nothing
    // of a longer one.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(value.data()),
                                                static_cast<std::streamsize>(value.size()));
    // A failed ASSERT here returns from this helper only; the calling test records the failure but
    // carries on.
    ASSERT_EQ(run("secret-tool store --label=t service '" + kService + "' account '" + account + "' <'" +
                  file.string() + "'"),
              0);
  }

 private:
  inline static std::unique_ptr<testing::TempDir> folder_;
  inline static std::unique_ptr<testing::GnomeKeyring> keyring_;
};

TEST_F(KeychainSecretStoreTest, StoresReadsReplacesAndDeletesBinaryValues) {
  KeychainSecretStore store(kService);
  const std::string account = "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93";
  // Holds zero bytes, 0xff, a line break and 0x80, which is not valid UTF-8 on its own, so
  // handling the secret as text would change or shorten it.
  base::Bytes first(32, 0x00);
  first[1] = 0xff;
  first[2] = 0x0a;
  first[4] = 0x80;
  const base::Bytes second(32, 0xA5);

  ASSERT_TRUE(store.write(first, account));
  auto read = store.read(account);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, first);
  EXPECT_EQ(lookedUp(kService, account), first);

  ASSERT_TRUE(store.write(second, account));
  EXPECT_EQ(store.read(account).value(), second);
  EXPECT_EQ(lookedUp(kService, account), second);
  // The second write must replace the item; adding another with the same attributes could still
  // read back correctly and yet leave the old secret in the keyring.
  EXPECT_EQ(itemCount(kService, account), 1);

  ASSERT_TRUE(store.deleteItem(account));
  auto gone = store.read(account);
  // The read succeeds and its optional is empty: a missing item is an answer, not an error. The
  // locked keyring test below relies on that difference.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(lookedUp(kService, account));
  EXPECT_TRUE(store.deleteItem(account));  // deleting a missing item succeeds
}

TEST_F(KeychainSecretStoreTest, ItemsAreSeparatedByServiceAndAccount) {
  KeychainSecretStore ours(kService), other("org.example.other.secrets");
  ASSERT_TRUE(ours.write(base::toBytes("ours"), "identity.curve25519.key-agreement.v1"));
  ASSERT_TRUE(other.write(base::toBytes("other"), "identity.curve25519.key-agreement.v1"));
  EXPECT_EQ(ours.read("identity.curve25519.key-agreement.v1").value(), base::toBytes("ours"));
  EXPECT_EQ(other.read("identity.curve25519.key-agreement.v1").value(), base::toBytes("other"));
  // Differs from the stored account in its last character only, so a match on less than the whole
  // account would wrongly find a value.
  EXPECT_FALSE(ours.read("identity.curve25519.key-agreement.v2").value());
  ASSERT_TRUE(ours.deleteItem("identity.curve25519.key-agreement.v1"));
  EXPECT_EQ(other.read("identity.curve25519.key-agreement.v1").value(), base::toBytes("other"));
  ASSERT_TRUE(other.deleteItem("identity.curve25519.key-agreement.v1"));
}

TEST_F(KeychainSecretStoreTest, ListsEveryAccountOfItsServiceAndNoOther) {
  KeychainSecretStore ours(kService), other("org.example.other.secrets");
  const std::string identity(network::kIdentityAccount);
  const std::string written = "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93";
  const std::string byTool = "pairing.shared-key.00:00:00:00:00:00:00:00:00:03";
  ASSERT_TRUE(ours.write(base::Bytes(32, 1), identity));
  ASSERT_TRUE(ours.write(base::Bytes(32, 2), written));
  // secret-tool is given just the service and account attributes, so the listing must not depend
  // on anything more that the store's own writes might attach.
  storeWithSecretTool(byTool, base::Bytes(32, 3));
  ASSERT_TRUE(other.write(base::Bytes(32, 4), "pairing.shared-key.00:00:00:00:00:00:00:00:00:04"));

  auto accounts = ours.accounts();
  ASSERT_TRUE(accounts);
  // The keyring promises no order. Sorted, the identity comes first, then the tool's key
  // (00:00...) before the written one (0A:1B...).
  std::sort(accounts->begin(), accounts->end());
  EXPECT_EQ(*accounts, (std::vector<std::string>{identity, byTool, written}));

  // Clears the shared keyring, and at the same time shows that the listed names are usable as they
  // stand for deletion.
  for (const auto& account : *accounts) ASSERT_TRUE(ours.deleteItem(account));
  EXPECT_EQ(ours.accounts().value(), std::vector<std::string>());
  EXPECT_EQ(other.accounts().value(), std::vector<std::string>{"pairing.shared-key.00:00:00:00:00:00:00:00:00:04"});
  ASSERT_TRUE(other.deleteItem("pairing.shared-key.00:00:00:00:00:00:00:00:00:04"));
}

TEST_F(KeychainSecretStoreTest, ReadsAnItemThatAnotherToolStored) {
  KeychainSecretStore store(kService);
  const base::Bytes key(32, 0x3C);
  storeWithSecretTool("pairing.shared-key.00:00:00:00:00:00:00:00:00:01", key);
  EXPECT_EQ(store.read("pairing.shared-key.00:00:00:00:00:00:00:00:00:01").value(), key);
  ASSERT_TRUE(store.deleteItem("pairing.shared-key.00:00:00:00:00:00:00:00:00:01"));
}

TEST_F(KeychainSecretStoreTest, SharedKeyOfAnyOtherLengthReadsAsDamaged) {
  KeychainSecretStore store(kService);
  const std::string account = "pairing.shared-key.00:00:00:00:00:00:00:00:00:02";
  // These values are planted with secret-tool, so the check on reading is tested without the
  // store's own write. The empty value below goes through the store, whose write accepts it; the
  // read then reports damage, not a missing item.
  for (std::size_t length : {1u, 16u, 33u}) {
    SCOPED_TRACE(length);
    storeWithSecretTool(account, base::Bytes(length, 0x41));
    auto read = store.read(account);
    ASSERT_FALSE(read.hasValue());
    EXPECT_EQ(read.error(), KeychainSecretStoreError::invalidStoredValue());
  }
  ASSERT_TRUE(store.write(base::Bytes{}, account));
  auto empty = store.read(account);
  ASSERT_FALSE(empty.hasValue());
  EXPECT_EQ(empty.error(), KeychainSecretStoreError::invalidStoredValue());
  ASSERT_TRUE(store.deleteItem(account));
}

TEST_F(KeychainSecretStoreTest, IdentitySurvivesReloadWithTheSameFingerprint) {
  const std::string account(network::kIdentityAccount);
  std::string fingerprint;
  {
    network::CompanionIdentityStore identities(std::make_shared<KeychainSecretStore>(kService), account);
    auto created = identities.loadOrCreate();
    ASSERT_TRUE(created);
    fingerprint = created->fingerprint();
  }
  auto stored = lookedUp(kService, account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
  network::CompanionIdentityStore identities(std::make_shared<KeychainSecretStore>(kService), account);
  auto reloaded = identities.loadOrCreate();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->fingerprint(), fingerprint);
  // The bytes are unchanged after the second call, so loadOrCreate loaded the existing key and
  // wrote no other.
  EXPECT_EQ(lookedUp(kService, account), stored);
  ASSERT_TRUE(KeychainSecretStore(kService).deleteItem(account));
}

TEST_F(KeychainSecretStoreTest, CorruptIdentityItemFailsAndIsLeftUntouched) {
  const std::string account(network::kIdentityAccount);
  // One byte short of the 32 an identity takes. Creating a replacement would give the companion a
  // new fingerprint and lose the stored bytes, so the load must fail with a message instead.
  const base::Bytes corrupt(31, 0x42);
  storeWithSecretTool(account, corrupt);
  auto outcome = network::loadCompanionIdentity(std::make_shared<KeychainSecretStore>(kService));
  EXPECT_FALSE(outcome.identity);
  ASSERT_TRUE(outcome.errorMessage);
  EXPECT_FALSE(outcome.errorMessage->empty());
  EXPECT_EQ(lookedUp(kService, account), corrupt);
  // Checked besides the value, since a replacement added as a second item could leave the corrupt
  // one in place.
  EXPECT_EQ(itemCount(kService, account), 1);
  ASSERT_TRUE(KeychainSecretStore(kService).deleteItem(account));
}

TEST_F(KeychainSecretStoreTest, MainThreadCallsAreBracketedAsExpectedBlocking) {
  // The bracketing depends on the calling thread, so the counts below mean something only if the
  // test itself runs on the main thread.
  ASSERT_TRUE(base::isMainThread());
  KeychainSecretStore store(kService);
  auto& blocking = base::ExpectedBlocking::shared();
  const auto before = blocking.snapshot();
  ASSERT_TRUE(store.write(base::toBytes("x"), "identity.curve25519.key-agreement.v1"));
  ASSERT_TRUE(store.read("identity.curve25519.key-agreement.v1"));
  ASSERT_TRUE(store.deleteItem("identity.curve25519.key-agreement.v1"));
  const auto after = blocking.snapshot();
  EXPECT_EQ(after.depth, before.depth);
  // One step each for the write, the read and the delete; the equal depth shows that each bracket
  // was closed again.
  EXPECT_EQ(after.epoch, before.epoch + 3);

  std::thread background([&] {
    EXPECT_FALSE(base::isMainThread());
    // The item was deleted above, so this read succeeds without a value. It must leave the
    // snapshot untouched, as a background thread may block without being announced.
    EXPECT_TRUE(store.read("identity.curve25519.key-agreement.v1"));
  });
  background.join();
  EXPECT_EQ(blocking.snapshot(), after);
}

// If a locked item read as missing, the identity load would take it for a first start and create a
// new key over the old one, and a delete would report success for a key that is still there.
TEST_F(KeychainSecretStoreTest, ALockedKeyringIsAnErrorNotAMissingItem) {
  KeychainSecretStore store(kService);
  const std::string identity(network::kIdentityAccount);
  const std::string shared = "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93";
  const base::Bytes key(32, 0x5A);
  ASSERT_TRUE(store.write(key, identity));
  ASSERT_TRUE(store.write(key, shared));

  // From here to the unlock the checks are EXPECT, which lets the test go on after a failure. An
  // ASSERT would return early and leave the shared keyring locked for the tests that follow.
  ASSERT_TRUE(keyring().lock()) << keyring().log();
  // Nobody can answer the unlock prompt: the items exist but stay shut.
  auto read = store.read(identity);
  EXPECT_FALSE(read.hasValue()) << "read as " << (read && *read ? "a value" : "no item");
  auto outcome = network::loadCompanionIdentity(std::make_shared<KeychainSecretStore>(kService));
  EXPECT_FALSE(outcome.identity);
  EXPECT_TRUE(outcome.errorMessage);
  auto deleted = store.deleteItem(shared);
  EXPECT_FALSE(deleted.hasValue()) << "a key that is still there was reported deleted";
  auto listed = store.accounts();
  EXPECT_FALSE(listed.hasValue()) << "listed " << (listed ? listed->size() : 0) << " accounts of a locked keyring";
  const auto locked = KeychainSecretStoreError::operationFailed(SECRET_ERROR_IS_LOCKED);
  // error() may be asked for only when the call failed, so a call that wrongly succeeded is
  // reported above and skipped here.
  if (!read.hasValue()) {
    EXPECT_EQ(read.error(), locked);
  }
  if (!deleted.hasValue()) {
    EXPECT_EQ(deleted.error(), locked);
  }
  if (!listed.hasValue()) {
    EXPECT_EQ(listed.error(), locked);
  }

  ASSERT_TRUE(keyring().unlock()) << keyring().log();
  // The items must come back unchanged after unlocking, which shows that neither the failed
  // identity load nor the failed delete touched them.
  EXPECT_EQ(store.read(identity).value(), key) << "the identity was not replaced";
  EXPECT_EQ(store.read(shared).value(), key);
  ASSERT_TRUE(store.deleteItem(identity));
  ASSERT_TRUE(store.deleteItem(shared));
}

}  // namespace
}  // namespace tandrel::platform
