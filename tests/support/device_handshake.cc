/*
 * Derives the keys a pairing or login yields and uses the session key to seal and open frames.
 * Pairing is stateless past the key pair: the challenge goes in and a 32-byte key comes out. A
 * login has a fixed order: authenticationRequest stores the nonce and fingerprint, acceptChallenge
 * turns them into a session key and zeroes both sequence counters, and after that sealedUnit and
 * open work. Each direction counts its own frames.
 */
#include "support/device_handshake.h"

#include <algorithm>

#include "network/companion_identity.h"
#include "network/secure_pairing_coordinator.h"
#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::testing {

using protocol::CompanionSecureFrameCodec;

namespace {

// Copies at most 32 bytes; a shorter input leaves the rest of the key zero instead of reading past
// its end.
base::crypto::Key32 toKey(const base::Bytes& bytes) {
  base::crypto::Key32 key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

}  // namespace

// The salt's order matters: client nonce first, then server nonce, so 32 bytes of each give a
// 64-byte salt. Swapping them gives another key and the proof check in acceptChallenge fails.
base::crypto::Key32 deriveSessionKey(base::ByteView sharedKey, base::ByteView clientNonce, base::ByteView serverNonce) {
  base::Bytes salt(clientNonce.begin(), clientNonce.end());
  salt.insert(salt.end(), serverNonce.begin(), serverNonce.end());
  auto key = base::crypto::hkdfSha256(sharedKey, salt, base::asBytes(CompanionSecureFrameCodec::sessionKeyInfo), 32);
  return key ? toKey(*key) : base::crypto::Key32{};
}

DeviceHandshake::DeviceHandshake() : keys_(*base::crypto::X25519KeyPair::generate()) {}

base::Bytes DeviceHandshake::publicKey() const { return {keys_.publicKey.begin(), keys_.publicKey.end()}; }

protocol::CompanionPlainMessage DeviceHandshake::pairingRequest(std::string clientName) const {
  return protocol::CompanionPlainMessage::pairingRequest({std::move(clientName), publicKey()});
}

base::Expected<base::crypto::Key32, std::string> DeviceHandshake::pairingKey(
    const protocol::CompanionPairingChallenge& challenge) const {
  // Checked before any key agreement, so a challenge whose key and fingerprint disagree never
  // yields a pairing key.
  if (network::CompanionIdentity::fingerprint(challenge.companionPublicKey) != challenge.companionFingerprint) {
    return base::unexpected(std::string("the challenge's fingerprint does not match its key"));
  }
  auto secret = base::crypto::x25519SharedSecret(keys_.privateKey, challenge.companionPublicKey);
  if (!secret) return base::unexpected(secret.error().message);
  auto key = base::crypto::hkdfSha256(*secret, challenge.nonce, base::asBytes(network::kPairingKeyInfo), 32);
  if (!key) return base::unexpected(key.error().message);
  return toKey(*key);
}

protocol::CompanionPlainMessage DeviceHandshake::authenticationRequest(std::string fingerprint,
                                                                       std::optional<base::Bytes> nonce) {
  // Both values are kept because acceptChallenge feeds them into the key and proof. A second
  // request overwrites them, so a challenge answering the first one then fails.
  clientNonce_ = nonce ? *nonce : *base::crypto::randomBytes(32);
  requestedFingerprint_ = fingerprint;
  return protocol::CompanionPlainMessage::authenticationRequest({std::move(fingerprint), clientNonce_});
}

base::Expected<void, std::string> DeviceHandshake::acceptChallenge(
    const protocol::CompanionAuthenticationChallenge& challenge, const PairedDeviceKeys& keys) {
  if (challenge.serverNonce.size() != 32) return base::unexpected(std::string("server nonce is not 32 bytes"));
  const base::crypto::Key32 key = deriveSessionKey(keys.sharedKey, clientNonce_, challenge.serverNonce);
  const auto proof =
      CompanionSecureFrameCodec::serverProof(key, requestedFingerprint_, clientNonce_, challenge.serverNonce);
  if (!base::crypto::constantTimeEqual(proof, challenge.serverProof)) {
    return base::unexpected(std::string("the server proof is wrong"));
  }
  // State changes only once the proof matches; a rejected challenge leaves an earlier session and
  // its counters as they were.
  sessionKey_ = key;
  outboundSequence_ = 0;
  inboundSequence_ = 0;
  return {};
}

base::Bytes DeviceHandshake::sealedUnit(const protocol::CompanionSecureMessage& message,
                                        std::optional<std::uint64_t> sequence) {
  auto json = message.encode();
  if (!json || !sessionKey_) return {};
  // A given sequence leaves the counter alone: with the counter at 5 and sequence 3, the unit is
  // sealed as 3 and the next plain call still uses 5.
  const std::uint64_t used = sequence.value_or(outboundSequence_);
  if (!sequence) ++outboundSequence_;
  auto unit = CompanionSecureFrameCodec::sealUnit(*sessionKey_, used, CompanionSecureFrameCodec::kJsonMessageFlags,
                                                  base::asBytes(*json));
  return unit ? *unit : base::Bytes{};
}

base::Expected<protocol::CompanionSecureMessage, std::string> DeviceHandshake::open(base::ByteView body) {
  if (!sessionKey_) return base::unexpected(std::string("no session key"));
  auto message = CompanionSecureFrameCodec::open(body, *sessionKey_, inboundSequence_);
  if (!message) return base::unexpected(message.error().errorDescription());
  // Advances only after a successful open, so a rejected body does not use up a sequence number.
  ++inboundSequence_;
  return std::move(*message);
}

}  // namespace tandrel::testing
