#include "platform/keyring/keychain_secret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/expected_blocking.h"
#include "network/companion_identity.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;
using network::KeychainSecretStoreError;

const std::string kService = "com.quillfen.tandrel.companion.secrets";

// A private session bus with an unlocked gnome-keyring on it, for the whole
// suite: libsecret keeps its bus connection for the life of the process.
class KeyringSession {
 public:
  static KeyringSession& shared() {
    static KeyringSession* session = new KeyringSession();
    return *session;
  }

  const std::string& skipReason() const { return skipReason_; }
  const fs::path& dir() const { return dir_.path(); }

  // Runs a command with the session's environment.
  int run(const std::string& command, std::string* output = nullptr) const {
    return testing::runShell(environment_ + " " + command, output);
  }

  void stop() {
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    busPid_ = 0;
  }

 private:
  KeyringSession() {
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
      if (!testing::hasTool(tool)) {
        skipReason_ = std::string("needs ") + tool + " on PATH";
        return;
      }
    }
    const fs::path home = dir() / "home", runtime = dir() / "run", bus = dir() / "bus";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string address = "unix:path=" + bus.string();
    testing::runShell("timeout 900 dbus-daemon --session --nofork --address=" + address + " --print-pid=1 >'" +
                      (dir() / "bus.pid").string() + "' 2>/dev/null &");
    // A real daemon starting; a loaded machine may take a while.
    auto started = [&] {
      std::error_code error;
      const auto pidSize = fs::file_size(dir() / "bus.pid", error);
      return fs::exists(bus) && !error && pidSize > 0;
    };
    for (int i = 0; i < 1200 && !started(); ++i) usleep(25'000);
    std::ifstream pidFile(dir() / "bus.pid");
    pidFile >> busPid_;
    if (!fs::exists(bus) || busPid_ <= 0) {
      skipReason_ = "the private session bus did not start";
      return;
    }
    environment_ = "env HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                   "' XDG_RUNTIME_DIR='" + runtime.string() + "' DBUS_SESSION_BUS_ADDRESS='" + address + "'";
    // The keyring follows the bus: it exits when the bus goes.
    const std::string start =
        "sh -c 'printf %s test-password | gnome-keyring-daemon --unlock >/dev/null 2>&1; "
        "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1'";
    if (run(start) != 0 && run(start) != 0) {
      skipReason_ = "gnome-keyring-daemon did not start";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  testing::TempDir dir_;
  std::string environment_;
  std::string skipReason_;
  pid_t busPid_ = 0;
};

// The keyring's default collection, locked and unlocked over this process's
// own bus connection. No unlock prompt can be shown here, so unlocking
// hands the password to gnome-keyring through its own interface.
class DefaultCollection {
 public:
  DefaultCollection() : connection_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"))) {
      const char* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      path_ = path;
      g_variant_unref(reply);
    }
  }
  ~DefaultCollection() {
    if (connection_) g_object_unref(connection_);
  }
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;

  bool lock() {
    if (path_.empty() || path_ == "/") return false;
    const char* paths[] = {path_.c_str(), nullptr};
    return consume(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                        g_variant_new("(^ao)", paths)));
  }

  bool unlock(const std::string& password) {
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return false;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    g_variant_unref(output);
    GVariant* master = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                                     "text/plain");
    bool unlocked = consume(call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path_.c_str(), master)));
    consume(call(session, "org.freedesktop.Secret.Session", "Close", nullptr));
    g_variant_unref(opened);
    return unlocked;
  }

 private:
  GVariant* call(const char* object, const char* interface, const char* method, GVariant* parameters) {
    if (!connection_) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets", object, interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }
  static bool consume(GVariant* reply) {
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  GDBusConnection* connection_;
  std::string path_;
};

class KeychainSecretStoreTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { KeyringSession::shared().stop(); }
  void SetUp() override {
    if (!session().skipReason().empty()) GTEST_SKIP() << session().skipReason();
  }
  static KeyringSession& session() { return KeyringSession::shared(); }

  // What `secret-tool lookup` returns for the account, byte for byte.
  std::optional<base::Bytes> lookedUp(const std::string& service, const std::string& account) {
    std::string output;
    if (session().run("secret-tool lookup service '" + service + "' account '" + account + "'", &output) != 0) {
      return std::nullopt;
    }
    return base::toBytes(output);
  }
  int itemCount(const std::string& service, const std::string& account) {
    std::string output;
    session().run("secret-tool search --all service '" + service + "' account '" + account + "' 2>&1", &output);
    int count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) count += line.rfind("[/", 0) == 0;
    return count;
  }
  void storeWithSecretTool(const std::string& account, const base::Bytes& value) {
    const auto file = session().dir() / "value";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(value.data()),
                                                static_cast<std::streamsize>(value.size()));
    ASSERT_EQ(session().run("secret-tool store --label=t service '" + kService + "' account '" + account + "' <'" +
                            file.string() + "'"),
              0);
  }
};

TEST_F(KeychainSecretStoreTest, StoresReadsReplacesAndDeletesBinaryValues) {
  KeychainSecretStore store(kService);
  const std::string account = "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93";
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
  EXPECT_EQ(itemCount(kService, account), 1);

  ASSERT_TRUE(store.deleteItem(account));
  auto gone = store.read(account);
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
  storeWithSecretTool(byTool, base::Bytes(32, 3));
  ASSERT_TRUE(other.write(base::Bytes(32, 4), "pairing.shared-key.00:00:00:00:00:00:00:00:00:04"));

  auto accounts = ours.accounts();
  ASSERT_TRUE(accounts);
  std::sort(accounts->begin(), accounts->end());
  EXPECT_EQ(*accounts, (std::vector<std::string>{identity, byTool, written}));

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
  EXPECT_EQ(lookedUp(kService, account), stored);
  ASSERT_TRUE(KeychainSecretStore(kService).deleteItem(account));
}

TEST_F(KeychainSecretStoreTest, CorruptIdentityItemFailsAndIsLeftUntouched) {
  const std::string account(network::kIdentityAccount);
  const base::Bytes corrupt(31, 0x42);
  storeWithSecretTool(account, corrupt);
  auto outcome = network::loadCompanionIdentity(std::make_shared<KeychainSecretStore>(kService));
  EXPECT_FALSE(outcome.identity);
  ASSERT_TRUE(outcome.errorMessage);
  EXPECT_FALSE(outcome.errorMessage->empty());
  EXPECT_EQ(lookedUp(kService, account), corrupt);
  EXPECT_EQ(itemCount(kService, account), 1);
  ASSERT_TRUE(KeychainSecretStore(kService).deleteItem(account));
}

TEST_F(KeychainSecretStoreTest, MainThreadCallsAreBracketedAsExpectedBlocking) {
  ASSERT_TRUE(base::isMainThread());
  KeychainSecretStore store(kService);
  auto& blocking = base::ExpectedBlocking::shared();
  const auto before = blocking.snapshot();
  ASSERT_TRUE(store.write(base::toBytes("x"), "identity.curve25519.key-agreement.v1"));
  ASSERT_TRUE(store.read("identity.curve25519.key-agreement.v1"));
  ASSERT_TRUE(store.deleteItem("identity.curve25519.key-agreement.v1"));
  const auto after = blocking.snapshot();
  EXPECT_EQ(after.depth, before.depth);
  EXPECT_EQ(after.epoch, before.epoch + 3);

  std::thread background([&] {
    EXPECT_FALSE(base::isMainThread());
    EXPECT_TRUE(store.read("identity.curve25519.key-agreement.v1"));
  });
  background.join();
  EXPECT_EQ(blocking.snapshot(), after);
}

TEST_F(KeychainSecretStoreTest, ALockedKeyringIsAnErrorNotAMissingItem) {
  KeychainSecretStore store(kService);
  const std::string identity(network::kIdentityAccount);
  const std::string shared = "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93";
  const base::Bytes key(32, 0x5A);
  ASSERT_TRUE(store.write(key, identity));
  ASSERT_TRUE(store.write(key, shared));

  DefaultCollection collection;
  ASSERT_TRUE(collection.lock());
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
  if (!read.hasValue()) {
    EXPECT_EQ(read.error(), locked);
  }
  if (!deleted.hasValue()) {
    EXPECT_EQ(deleted.error(), locked);
  }
  if (!listed.hasValue()) {
    EXPECT_EQ(listed.error(), locked);
  }

  ASSERT_TRUE(collection.unlock("test-password"));
  EXPECT_EQ(store.read(identity).value(), key) << "the identity was not replaced";
  EXPECT_EQ(store.read(shared).value(), key);
  ASSERT_TRUE(store.deleteItem(identity));
  ASSERT_TRUE(store.deleteItem(shared));
}

}  // namespace
}  // namespace tandrel::platform
