#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/expected.h"
#include "network/keychain_secret_store_error.h"
#include "network/secret_store.h"

namespace tandrel::network {

// The companion's long-term X25519 key-agreement identity.
// Immutable; any thread.
class CompanionIdentity {
 public:
  // Imports a raw 32-byte private key.
  static base::Expected<CompanionIdentity, base::crypto::CryptoError> fromRawPrivateKey(
      base::ByteView rawPrivateKey);
  static base::Expected<CompanionIdentity, base::crypto::CryptoError> generate();

  // SHA-256 of `publicKey`, first 10 bytes as "%02X" pairs joined by ":"
  // (always 29 characters). Used for our own key and for device keys.
  static std::string fingerprint(base::ByteView publicKey);

  const base::crypto::Key32& publicKeyRawRepresentation() const { return keys_.publicKey; }
  const base::crypto::Key32& privateKeyRawRepresentation() const { return keys_.privateKey; }
  std::string fingerprint() const { return fingerprint(keys_.publicKey); }

 private:
  explicit CompanionIdentity(base::crypto::X25519KeyPair keys) : keys_(keys) {}
  base::crypto::X25519KeyPair keys_;
};

// A failure to load the identity: the secret store's or the key import's.
using CompanionIdentityError = std::variant<KeychainSecretStoreError, base::crypto::CryptoError>;
std::string errorDescription(const CompanionIdentityError& error);

// Loads the identity key from the secret store, creating and storing a new
// one when the account holds nothing. A stored value that is not a valid key
// is left untouched and fails every load.
class CompanionIdentityStore {
 public:
  CompanionIdentityStore(std::shared_ptr<SecretStore> secretStore, std::string key)
      : secretStore_(std::move(secretStore)), key_(std::move(key)) {}

  base::Expected<CompanionIdentity, CompanionIdentityError> loadOrCreate() const;

 private:
  std::shared_ptr<SecretStore> secretStore_;
  std::string key_;
};

// The result of one background identity load: exactly one field is set.
struct CompanionIdentityLoadOutcome {
  std::optional<CompanionIdentity> identity;
  std::optional<std::string> errorMessage;
};

// Loads or creates the identity under kIdentityAccount; never fails itself.
// Runs off the main thread.
CompanionIdentityLoadOutcome loadCompanionIdentity(std::shared_ptr<SecretStore> secretStore);

}  // namespace tandrel::network
