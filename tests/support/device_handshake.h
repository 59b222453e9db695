#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/expected.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::testing {

// What a device keeps after pairing.
struct PairedDeviceKeys {
  std::string fingerprint;  // as the companion returned it
  base::crypto::Key32 sharedKey{};
};

// The device's side of the handshake and of sealed frames, without a
// transport: builds what it sends, checks what it receives.
class DeviceHandshake {
 public:
  DeviceHandshake();  // a fresh device key pair

  base::Bytes publicKey() const;

  protocol::CompanionPlainMessage pairingRequest(std::string clientName) const;
  // The pairing key from the companion's challenge; checks the fingerprint
  // the companion announced against its key.
  base::Expected<base::crypto::Key32, std::string> pairingKey(const protocol::CompanionPairingChallenge& challenge) const;

  // A request with a fresh 32-byte nonce, or `nonce` as given.
  protocol::CompanionPlainMessage authenticationRequest(std::string fingerprint,
                                                        std::optional<base::Bytes> nonce = std::nullopt);
  // Derives the session key for the last request and checks the proof;
  // both directions then start at sequence 0.
  base::Expected<void, std::string> acceptChallenge(const protocol::CompanionAuthenticationChallenge& challenge,
                                                    const PairedDeviceKeys& keys);

  bool hasSessionKey() const { return sessionKey_.has_value(); }
  const base::crypto::Key32& sessionKey() const { return *sessionKey_; }

  // The next sealed unit (flags 0x01) from the device, or one with the
  // sequence given.
  base::Bytes sealedUnit(const protocol::CompanionSecureMessage& message,
                         std::optional<std::uint64_t> sequence = std::nullopt);
  // Opens the next frame body from the companion.
  base::Expected<protocol::CompanionSecureMessage, std::string> open(base::ByteView body);

  std::uint64_t nextOutboundSequence() const { return outboundSequence_; }
  std::uint64_t nextInboundSequence() const { return inboundSequence_; }
  // For a peer that seals and opens units itself (on several threads) and
  // hands the session back afterwards.
  void continueAt(std::uint64_t outbound, std::uint64_t inbound) {
    outboundSequence_ = outbound;
    inboundSequence_ = inbound;
  }

 private:
  base::crypto::X25519KeyPair keys_;
  base::Bytes clientNonce_;
  std::string requestedFingerprint_;
  std::optional<base::crypto::Key32> sessionKey_;
  std::uint64_t outboundSequence_ = 0;
  std::uint64_t inboundSequence_ = 0;
};

// The session key both sides derive (salt: client nonce then server nonce).
base::crypto::Key32 deriveSessionKey(base::ByteView sharedKey, base::ByteView clientNonce, base::ByteView serverNonce);

}  // namespace tandrel::testing
