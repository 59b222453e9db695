/*
 * Runs the file-backed secret store against throwaway folders and checks the results from outside,
 * through file modes, sizes, names and link targets. The expected layout is a 0700 folder holding
 * one 0600 file per account, named exactly like the account. Tests plant what a folder may also
 * contain (links, foreign files, leftover temporaries, damaged items) and check that the store
 * refuses or skips it without changing it. Two tests go further up, loading an identity through
 * the network layer on top of the store. A store creates its folder on the first write, so tests
 * that plant something beforehand write an item or make the folder first.
 */
#include "platform/filestore/file_secret_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/expected_blocking.h"
#include "base/manual_executor.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "network/companion_identity.h"
#include "network/secure_pairing_coordinator.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;
using network::KeychainSecretStoreError;

// The account doubles as the file name. Its tail is ten upper-case hex pairs joined by colons; the
// lower-case spelling of the same pairs is among the refused accounts below.
const std::string kShared = "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93";

// Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits, so a regular file of mode 0100600
// compares as 0600.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FileSecretStore, StoresReadsReplacesAndDeletesWithPrivateModes) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "config" / "secrets";
  FileSecretStore store(folder);
  // A read has two layers: value() needs the call to have succeeded, and the optional inside is
  // empty when nothing is stored. A bare EXPECT_FALSE(store.read(...)) elsewhere checks the outer
  // layer, that is, a failed call.
  EXPECT_FALSE(store.read(kShared).value());  // no folder yet: nothing stored
  EXPECT_TRUE(store.deleteItem(kShared));

  // Zero bytes, 0xff and a line break would expose a store that treats the value as text or stops
  // at a terminator.
  base::Bytes first(32, 0);
  first[1] = 0xff;
  first[2] = '\n';
  ASSERT_TRUE(store.write(first, kShared));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / kShared), 0600u);
  EXPECT_EQ(store.read(kShared).value(), first);

  const base::Bytes second(32, 7);
  ASSERT_TRUE(store.write(second, kShared));
  EXPECT_EQ(store.read(kShared).value(), second);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  ASSERT_TRUE(store.deleteItem(kShared));
  EXPECT_FALSE(store.read(kShared).value());
  EXPECT_TRUE(store.deleteItem(kShared));
}

TEST(FileSecretStore, ListsTheAccountsOfItsItemsAndNothingElse) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "secrets";
  FileSecretStore store(folder);
  EXPECT_EQ(store.accounts().value(), std::vector<std::string>()) << "no folder yet";

  const std::string identity(network::kIdentityAccount);
  ASSERT_TRUE(store.write(base::Bytes(32, 1), identity));
  ASSERT_TRUE(store.write(base::Bytes(32, 2), kShared));
  // What else a folder may hold: an interrupted write's temporary, a file
  // of no account form, a folder and a link named like an item.
  std::ofstream(folder / ("." + kShared + ".0c0ffee0.tmp")) << "x";
  std::ofstream(folder / "notes.txt") << "x";
  fs::create_directory(folder / "pairing.shared-key.00:00:00:00:00:00:00:00:00:01");
  // The link leads to a regular file that is a valid item, so a listing that followed links would
  // report this second name too.
  fs::create_symlink(folder / kShared, folder / "pairing.shared-key.00:00:00:00:00:00:00:00:00:02");

  auto accounts = store.accounts();
  ASSERT_TRUE(accounts);
  // Directory order is unspecified, so the result is sorted before the comparison; "identity..."
  // sorts before "pairing...".
  std::sort(accounts->begin(), accounts->end());
  EXPECT_EQ(*accounts, (std::vector<std::string>{identity, kShared}));

  fs::permissions(folder, fs::perms::owner_all);
  // The real folder stays intact under another name and the link takes its old path, so the same
  // store object now meets a symlink where it had a folder.
  fs::rename(folder, temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", folder);
  EXPECT_FALSE(store.accounts()) << "a symlinked folder is refused, as by every other call";
}

TEST(FileSecretStore, SharedKeyOfAnyOtherLengthReadsAsDamaged) {
  testing::TempDir temp;
  FileSecretStore store(temp.path() / "secrets");
  // The lengths sit around the required 32: 31 and 33 are one off on either side, and 0 is an item
  // that exists but is empty, which must not read as missing. The writes succeed; the length is
  // judged on reading.
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(store.write(base::Bytes(length, 9), kShared));
    auto read = store.read(kShared);
    ASSERT_FALSE(read.hasValue());
    EXPECT_EQ(read.error(), KeychainSecretStoreError::invalidStoredValue());
  }
  // Other items keep any length.
  const std::string identity(network::kIdentityAccount);
  ASSERT_TRUE(store.write(base::Bytes(16, 9), identity));
  EXPECT_EQ(store.read(identity).value(), base::Bytes(16, 9));
}

TEST(FileSecretStore, RefusesAccountsOfAnyOtherForm) {
  testing::TempDir temp;
  FileSecretStore store(temp.path() / "secrets");
  // The account becomes part of a path, so a separator or a parent step must be refused before the
  // file system is touched. The string with an explicit length of 38 keeps its embedded zero: 36
  // characters, the zero and an x. Code that stopped at the zero would see a well-formed name.
  const std::string accounts[] = {
      "../escape",
      // Would climb out of the store into this test's own folder.
      "pairing.shared-key.../../climbed",
      "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82/93",
      "pairing.shared-key.0a:1b:2c:3d:4e:5f:60:71:82:93",
      std::string("identity.curve25519.key-agreement.v1\0x", 38),
      "",
  };
  for (const auto& account : accounts) {
    SCOPED_TRACE(account);
    EXPECT_EQ(store.write(base::Bytes{1}, account).error(), KeychainSecretStoreError::operationFailed(EINVAL));
    EXPECT_EQ(store.read(account).error(), KeychainSecretStoreError::operationFailed(EINVAL));
    EXPECT_EQ(store.deleteItem(account).error(), KeychainSecretStoreError::operationFailed(EINVAL));
  }
  // Joined to the store's folder, "../escape" would land beside it in the temporary folder, which
  // is where a write that got through would show.
  EXPECT_FALSE(fs::exists(temp.path() / "escape"));
  EXPECT_FALSE(fs::exists(temp.path() / "climbed"));
}

TEST(FileSecretStore, NarrowsAnOpenFolderAndRefusesASymlinkedOne) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "secrets";
  fs::create_directory(folder);
  // Starts from 0777, so the 0700 expected below can only come from the write tightening a folder
  // that already existed.
  fs::permissions(folder, fs::perms::all);
  FileSecretStore store(folder);
  ASSERT_TRUE(store.write(base::Bytes{1}, kShared));
  EXPECT_EQ(modeOf(folder), 0700u);

  const fs::path link = temp.path() / "link";
  fs::create_directory_symlink(folder, link);
  FileSecretStore linked(link);
  EXPECT_FALSE(linked.read(kShared));
}

TEST(FileSecretStore, SymlinkedItemIsNotFollowed) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "secrets";
  FileSecretStore store(folder);
  // This write also creates the folder, without which the symlink below could not be placed in it.
  ASSERT_TRUE(store.write(base::Bytes{1}, std::string(network::kIdentityAccount)));
  std::ofstream(temp.path() / "elsewhere") << "not a secret";
  fs::create_symlink(temp.path() / "elsewhere", folder / kShared);
  EXPECT_FALSE(store.read(kShared));
  ASSERT_TRUE(store.write(base::Bytes(32, 2), kShared));  // replaces the link, not its target
  EXPECT_EQ(store.read(kShared).value(), base::Bytes(32, 2));
  // Reads the link's former target directly: a write that went through the link would have
  // overwritten this text with the key.
  std::ifstream target(temp.path() / "elsewhere");
  std::string text;
  std::getline(target, text);
  EXPECT_EQ(text, "not a secret");
}

TEST(FileSecretStore, IdentitySurvivesReloadAndACorruptItemIsLeftAlone) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "secrets";
  // Each load gets a store object of its own, so an equal fingerprint has to come from the file
  // and not from something the first store remembered.
  auto first = network::loadCompanionIdentity(std::make_shared<FileSecretStore>(folder));
  ASSERT_TRUE(first.identity);
  EXPECT_EQ(fs::file_size(folder / network::kIdentityAccount), 32u);
  auto second = network::loadCompanionIdentity(std::make_shared<FileSecretStore>(folder));
  ASSERT_TRUE(second.identity);
  EXPECT_EQ(second.identity->fingerprint(), first.identity->fingerprint());

  // One byte short of a valid identity. The size still being 31 after the load shows that no fresh
  // 32-byte identity was written over the damaged one, which may be all that is left of the old
  // key.
  std::ofstream(folder / network::kIdentityAccount, std::ios::binary | std::ios::trunc) << std::string(31, 'x');
  auto corrupt = network::loadCompanionIdentity(std::make_shared<FileSecretStore>(folder));
  EXPECT_FALSE(corrupt.identity);
  EXPECT_TRUE(corrupt.errorMessage);
  EXPECT_EQ(fs::file_size(folder / network::kIdentityAccount), 31u);
}

// A write killed between its temporary and its rename leaves a secret in a
// file nobody reads; the app's load removes those of a minute ago and
// more, leaving a fresh one that a second copy may be writing.
TEST(FileSecretStore, TheLoadRemovesTemporariesOfKilledWritesButNotRecentOnes) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "secrets";
  fs::create_directories(folder);
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string oldKey = "." + kShared + "." + uuid + ".tmp";
  const std::string oldIdentity = "." + std::string(network::kIdentityAccount) + "." + uuid + ".tmp";
  const std::string recentKey = "." + kShared + ".1B4E28BA-2FA1-11D2-883F-0016D3CCA427.tmp";
  // Same shape and age as the stale temporaries, but "notes" is no account, so age and the .tmp
  // ending alone must not be enough for removal.
  const std::string foreign = ".notes." + uuid + ".tmp";
  for (const auto& name : {oldKey, oldIdentity, recentKey, foreign}) {
    std::ofstream(folder / name, std::ios::binary) << std::string(32, 'k');
  }
  // Two minutes is past the one-minute limit. recentKey keeps the time of its creation just above,
  // so it differs from oldKey in age and UUID but not in form.
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& name : {oldKey, oldIdentity, foreign}) fs::last_write_time(folder / name, longAgo);

  // The coordinator is handed the addresses of the clock and the executors, so both locals are
  // declared before it and are destroyed after it.
  base::ManualScheduler scheduler;
  testing::FakeWallClock clock;
  auto coordinator = network::SecurePairingCoordinator::create(
      {std::make_shared<FileSecretStore>(folder),
       std::make_shared<network::UserDefaultsPairingMetadataStore>(std::make_shared<testing::InMemoryUserDefaults>()),
       &clock, &scheduler.makeExecutor(), &scheduler.makeExecutor(), nullptr});
  coordinator->loadIdentity();
  // The load's work runs on the manual executors, so its effects on the folder can be checked only
  // once the scheduler has run dry.
  scheduler.runUntilIdle();
  ASSERT_TRUE(coordinator->identity());

  EXPECT_FALSE(fs::exists(folder / oldKey));
  EXPECT_FALSE(fs::exists(folder / oldIdentity));
  EXPECT_TRUE(fs::exists(folder / recentKey));
  EXPECT_TRUE(fs::exists(folder / foreign));  // not a name a write makes
}

TEST(FileSecretStore, MainThreadCallsAreBracketed) {
  testing::TempDir temp;
  FileSecretStore store(temp.path() / "secrets");
  // The counters are shared by the whole process, so the test compares differences: the depth
  // returns to where it was, and the epoch rises by one for the write and one for the read.
  const auto before = base::ExpectedBlocking::shared().snapshot();
  ASSERT_TRUE(store.write(base::Bytes(32, 1), kShared));
  ASSERT_TRUE(store.read(kShared));
  const auto after = base::ExpectedBlocking::shared().snapshot();
  EXPECT_EQ(after.depth, before.depth);
  EXPECT_EQ(after.epoch, before.epoch + 2);
}

}  // namespace
}  // namespace tandrel::platform
