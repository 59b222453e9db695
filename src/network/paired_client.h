#pragma once

#include <string>

#include "base/bytes.h"
#include "base/date.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tandrel::network {

// A paired device; identified by `fingerprint` in lists.
struct PairedClient {
  std::string name;         // trimmed; "iPad" when the device gave none
  std::string fingerprint;  // CompanionIdentity::fingerprint of publicKey
  base::Bytes publicKey;    // raw 32-byte X25519 key as the device sent it
  base::Date pairedAt;

  bool operator==(const PairedClient&) const = default;
};

// The one open offer to pair a device.
struct PairingInvitation {
  base::Uuid id;
  base::Bytes companionPublicKey;    // the companion's raw X25519 public key
  std::string companionFingerprint;
  base::Bytes nonce;                 // 32 random bytes: the pairing key's salt
  std::string verificationCode;      // six ASCII digits
  base::Date expiresAt;

  bool operator==(const PairingInvitation&) const = default;
};

}  // namespace tandrel::network

namespace tandrel::base {

// Stored form: {"name", "fingerprint", "publicKey" (Base64), "pairedAt"
// (seconds since 2001)}, all required.
template <>
struct JsonCodec<network::PairedClient> {
  static network::PairedClient read(const Json& value);
  static Json write(const network::PairedClient& value);
};

}  // namespace tandrel::base
