#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/crypto.h"
#include "base/date.h"
#include "network/keychain_secret_store_error.h"

namespace tandrel::network {

// The pairing coordinator's own errors; a device receives the text in a
// pairing refusal.
struct SecurePairingError {
  enum class Kind : std::uint8_t {
    rateLimited,
    invalidLifetime,
    identityUnavailable,
    noActiveInvitation,
    pairingClosed,
    invitationExpired,
    invalidVerificationCode,
    invalidClientPublicKey,
  };

  static SecurePairingError rateLimited(base::Date until) { return {Kind::rateLimited, until}; }
  static SecurePairingError of(Kind kind) { return {kind, {}}; }

  // The rateLimited date is written for en_US in the local time zone, e.g.
  // "Jan 5, 2025, 3:07 PM".
  std::string errorDescription() const;

  Kind kind = Kind::invalidLifetime;
  base::Date until{};  // rateLimited only

  bool operator==(const SecurePairingError&) const = default;
};

// The en_US form of a date used in the rateLimited text, rounded up to the
// whole minute.
std::string formatPairingLockDate(base::Date date);

// A failure of the paired-device list's save.
struct PairingMetadataStoreError {
  std::string message;
  bool operator==(const PairingMetadataStoreError&) const = default;
};

// Any failure of a coordinator operation: its own, or one passed on
// unchanged from the secret store, the key agreement or the list's save.
using PairingFailure = std::variant<SecurePairingError, KeychainSecretStoreError,
                                    base::crypto::CryptoError, PairingMetadataStoreError>;
std::string errorDescription(const PairingFailure& failure);

}  // namespace tandrel::network
