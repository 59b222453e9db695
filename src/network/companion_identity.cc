/*
 * Turns raw X25519 key bytes into an identity and keeps that identity the same from run to run
 * through a secret store. loadCompanionIdentity builds a store object for one call; its
 * loadOrCreate reads the account, then imports the key it finds or generates and writes a new one.
 * What is written is the private key alone, and the import yields the public half again. Errors
 * travel up as a variant and become text in the last step.
 */
#include "network/companion_identity.h"

#include <cstdio>

// GCC 12 with sanitizers reports the strings inside variant errors as maybe
// uninitialized when they are moved into an Expected; they never are.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tandrel::network {

base::Expected<CompanionIdentity, base::crypto::CryptoError> CompanionIdentity::fromRawPrivateKey(
    base::ByteView rawPrivateKey) {
  auto keys = base::crypto::X25519KeyPair::fromPrivateKey(rawPrivateKey);
  if (!keys) return base::unexpected(keys.error());
  return CompanionIdentity(*keys);
}

base::Expected<CompanionIdentity, base::crypto::CryptoError> CompanionIdentity::generate() {
  auto keys = base::crypto::X25519KeyPair::generate();
  if (!keys) return base::unexpected(keys.error());
  return CompanionIdentity(*keys);
}

std::string CompanionIdentity::fingerprint(base::ByteView publicKey) {
  const auto digest = base::crypto::sha256(publicKey);
  std::string text;
  text.reserve(29);
  // Ten pairs make 20 digits and nine colons, the 29 characters reserved above. Digest bytes 0x0A,
  // 0xFF start the text "0A:FF". `pair` has room for snprintf's terminator, which the append
  // leaves out.
  for (std::size_t i = 0; i < 10; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i > 0) text.push_back(':');
    text.append(pair, 2);
  }
  return text;
}

std::string errorDescription(const CompanionIdentityError& error) {
  if (const auto* store = std::get_if<KeychainSecretStoreError>(&error)) return store->errorDescription();
  return std::get<base::crypto::CryptoError>(error).message;
}

base::Expected<CompanionIdentity, CompanionIdentityError> CompanionIdentityStore::loadOrCreate() const {
  auto stored = secretStore_->read(key_);
  if (!stored) return base::unexpected(CompanionIdentityError(stored.error()));
  // A failed read has returned above, so an empty value here means the account holds nothing.
  // Treating a read error as empty would replace an existing key with a new one.
  if (*stored) {
    auto identity = CompanionIdentity::fromRawPrivateKey(**stored);
    if (!identity) return base::unexpected(CompanionIdentityError(identity.error()));
    return std::move(identity).value();
  }
  auto created = CompanionIdentity::generate();
  if (!created) return base::unexpected(CompanionIdentityError(created.error()));
  // The key is stored before anyone gets to use it. If the write fails the new identity is
  // dropped, since the next load could not bring back its fingerprint.
  auto written = secretStore_->write(created->privateKeyRawRepresentation(), key_);
  if (!written) return base::unexpected(CompanionIdentityError(written.error()));
  return std::move(created).value();
}

CompanionIdentityLoadOutcome loadCompanionIdentity(std::shared_ptr<SecretStore> secretStore) {
  CompanionIdentityStore store(std::move(secretStore), std::string(kIdentityAccount));
  auto identity = store.loadOrCreate();
  if (!identity) return {std::nullopt, errorDescription(identity.error())};
  return {std::move(identity).value(), std::nullopt};
}

}  // namespace tandrel::network
