/*
 * Checks how the companion's identity key is named, created, stored and reloaded, and how failures
 * on that path are reported. A load reads the secret store first, and creates and writes a key
 * when nothing is stored; a stored but unusable item or a failed read ends the load without a
 * write. The remaining tests pin down texts and names that outlive a process: fingerprints, error
 * messages, account names and the service name. A fake store that counts reads, writes and deletes
 * stands behind the load tests, so they can show what was left alone.
 */
#include "network/companion_identity.h"

#include <gtest/gtest.h>


#include "base/crypto.h"
#include "fakes/network/fake_secret_store.h"

namespace tandrel::network {
namespace {

using testing::FakeSecretStore;

// The text is made of the first ten bytes of the SHA-256 digest, so for "abc" it ends with 41:41,
// the ninth and tenth bytes.
TEST(CompanionIdentity, FingerprintIsTenUpperCaseHexPairs) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a3...
  EXPECT_EQ(CompanionIdentity::fingerprint(base::asBytes("abc")), "BA:78:16:BF:8F:01:CF:EA:41:41");
  for (const base::Bytes& input : {base::Bytes{}, base::Bytes(32, 0), base::Bytes(32, 0xff)}) {
    auto text = CompanionIdentity::fingerprint(input);
    // Ten pairs of two digits and nine colons make 29 characters. The colons fall on indexes 2, 5
    // and so on up to 26, which is where i % 3 is 2.
    ASSERT_EQ(text.size(), 29u);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % 3 == 2) {
        EXPECT_EQ(text[i], ':') << text;
      } else {
        EXPECT_NE(std::string_view("0123456789ABCDEF").find(text[i]), std::string_view::npos) << text;
      }
    }
    EXPECT_TRUE(isFingerprintText(text));
  }
}

// Ties the member function to the static one over the raw public key, so a device that holds
// nothing but that key arrives at the same text.
TEST(CompanionIdentity, FingerprintOfOwnKeyIsThatOfItsRawPublicKey) {
  auto identity = CompanionIdentity::generate();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->fingerprint(), CompanionIdentity::fingerprint(identity->publicKeyRawRepresentation()));
}

TEST(CompanionIdentityStore, FirstLoadCreatesAndStoresThirtyTwoBytesThenReloadsTheSameKey) {
  auto store = std::make_shared<FakeSecretStore>();
  CompanionIdentityStore identities(store, std::string(kIdentityAccount));
  auto first = identities.loadOrCreate();
  ASSERT_TRUE(first);
  // Spelled out instead of taken from the constant: a changed constant would make installed
  // programs miss their stored identity, and this line would then fail.
  auto stored = store->stored("identity.curve25519.key-agreement.v1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(*stored, base::Bytes(first->privateKeyRawRepresentation().begin(),
                                 first->privateKeyRawRepresentation().end()));
  auto second = identities.loadOrCreate();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
  // One write for two loads, so the second one read the stored key and didn't write it again.
  EXPECT_EQ(store->writeCount(), 1);
}

TEST(CompanionIdentityStore, CorruptItemFailsEveryLoadAndIsLeftUntouched) {
  auto store = std::make_shared<FakeSecretStore>();
  // One byte short of the 32 that a private key has.
  const base::Bytes corrupt(31, 0x42);
  store->put(std::string(kIdentityAccount), corrupt);
  CompanionIdentityStore identities(store, std::string(kIdentityAccount));
  // The second attempt shows that the first failure neither repaired nor replaced the item. A
  // silently created new key would change the fingerprint that devices know.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = identities.loadOrCreate();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(std::holds_alternative<base::crypto::CryptoError>(loaded.error()));
  }
  EXPECT_EQ(store->stored(std::string(kIdentityAccount)), corrupt);
  EXPECT_EQ(store->writeCount(), 0);
  EXPECT_EQ(store->deleteCount(), 0);
}

TEST(CompanionIdentityStore, StoreErrorsPassThrough) {
  auto store = std::make_shared<FakeSecretStore>();
  CompanionIdentityStore identities(store, std::string(kIdentityAccount));

  // A failed read must not be taken for an empty store, since the load would then write a fresh
  // key over an identity that may still be there. Hence the write count of zero.
  store->failReads(KeychainSecretStoreError::operationFailed(-25300));
  auto readFailed = identities.loadOrCreate();
  ASSERT_FALSE(readFailed);
  EXPECT_EQ(std::get<KeychainSecretStoreError>(readFailed.error()), KeychainSecretStoreError::operationFailed(-25300));
  EXPECT_EQ(store->writeCount(), 0);

  // Reads have to work again for the load to reach the write. When that fails the new key isn't
  // handed out, because it could not be reloaded later.
  store->failReads(std::nullopt);
  store->failWrites(KeychainSecretStoreError::operationFailed(13));
  auto writeFailed = identities.loadOrCreate();
  ASSERT_FALSE(writeFailed);
  EXPECT_EQ(errorDescription(writeFailed.error()), "The keyring rejected the operation (13).");
  EXPECT_EQ(store->itemCount(), 0u);
}

TEST(CompanionIdentityLoad, OutcomeHoldsExactlyOneField) {
  auto store = std::make_shared<FakeSecretStore>();
  auto success = loadCompanionIdentity(store);
  EXPECT_TRUE(success.identity);
  EXPECT_FALSE(success.errorMessage);

  // The successful load above has stored a key in the same store, yet a failed read yields just
  // the message and no identity.
  store->failReads(KeychainSecretStoreError::invalidStoredValue());
  auto failure = loadCompanionIdentity(store);
  EXPECT_FALSE(failure.identity);
  EXPECT_EQ(failure.errorMessage, "The keyring value is unreadable.");
}

TEST(KeychainSecretStoreError, Texts) {
  EXPECT_EQ(KeychainSecretStoreError::operationFailed(-25293).errorDescription(),
            "The keyring rejected the operation (-25293).");
  EXPECT_EQ(KeychainSecretStoreError::operationFailed(5).errorDescription(), "The keyring rejected the operation (5).");
  EXPECT_EQ(KeychainSecretStoreError::invalidStoredValue().errorDescription(), "The keyring value is unreadable.");
}

// An account is either the fixed identity name or the pairing prefix followed by a complete
// upper-case fingerprint. The rejected cases are near misses of that form, such as nine pairs,
// lower-case digits, a slash for a colon or one extra newline.
TEST(SecretStoreAccounts, OnlyTheKnownFormsAreAccepted) {
  struct Case {
    const char* name;
    std::string account;
    bool accepted;
  } cases[] = {
      {"identity", "identity.curve25519.key-agreement.v1", true},
      {"shared key", "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93", true},
      {"lower-case fingerprint", "pairing.shared-key.0a:1b:2c:3d:4e:5f:60:71:82:93", false},
      {"short fingerprint", "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82", false},
      {"path traversal", "pairing.shared-key.../../../etc/passwd", false},
      {"slash", "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82/93", false},
      {"trailing newline", "pairing.shared-key.0A:1B:2C:3D:4E:5F:60:71:82:93\n", false},
      {"bare prefix", "pairing.shared-key.", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isKnownSecretAccount(c.account), c.accepted);
  }
}

TEST(SecretStoreService, DefaultServiceName) {
  // Without an application id the built-in name is used; a given id gets ".secrets" appended.
  EXPECT_EQ(defaultSecretStoreService(""), "com.quillfen.tandrel.companion.secrets");
  EXPECT_EQ(defaultSecretStoreService("org.example.app"), "org.example.app.secrets");
}

}  // namespace
}  // namespace tandrel::network
