#pragma once

// The messages of the plain phase, between the hello and the switch to
// sealed frames: pairing, authentication and refusals. Each travels as one
// length-prefixed unit holding {"payload": ..., "type": ...}; both keys are
// required. Dates here count milliseconds since 1970, not seconds since
// 2001 as in secure messages.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/date.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tandrel::protocol {

// Client asks to pair.
struct CompanionPairingRequest {
  std::string clientName;  // trimmed and defaulted by the pairing coordinator
  base::Bytes clientPublicKey;  // raw Curve25519 key-agreement key

  bool operator==(const CompanionPairingRequest&) const = default;
};

// The companion's open invitation, in answer to a pairing request.
struct CompanionPairingChallenge {
  base::Uuid invitationID{};
  base::Bytes companionPublicKey;
  std::string companionFingerprint;
  base::Bytes nonce;
  base::Date expiresAt{};
  std::optional<std::int64_t> expiresInSeconds;  // the companion always writes it

  // Whole seconds from `now` until `expiresAt`, never below 0.
  static std::int64_t secondsUntil(base::Date expiresAt, base::Date now);

  bool operator==(const CompanionPairingChallenge&) const = default;
};

// Client proves it saw the code.
struct CompanionPairingCompletion {
  base::Uuid invitationID{};
  std::string verificationCode;

  bool operator==(const CompanionPairingCompletion&) const = default;
};

// The companion confirms the pairing.
struct CompanionPairingAccepted {
  std::string clientFingerprint;  // what the device authenticates with later

  bool operator==(const CompanionPairingAccepted&) const = default;
};

// A paired client starts a session. The nonce length is checked by the
// handshake, not here.
struct CompanionAuthenticationRequest {
  std::string clientFingerprint;
  base::Bytes clientNonce;

  bool operator==(const CompanionAuthenticationRequest&) const = default;
};

// The companion's nonce and its proof under the new session key.
struct CompanionAuthenticationChallenge {
  base::Bytes serverNonce;
  base::Bytes serverProof;

  bool operator==(const CompanionAuthenticationChallenge&) const = default;
};

// One plain message. The payload type alone tells the kind; "rejected"
// carries its reason as a bare string.
class CompanionPlainMessage {
 public:
  enum class Kind : std::uint8_t {
    pairingRequest,
    pairingChallenge,
    pairingCompletion,
    pairingAccepted,
    authenticationRequest,
    authenticationChallenge,
    rejected,
  };
  static constexpr std::array<base::EnumName<Kind>, 7> kKindNames{{
      {Kind::pairingRequest, "pairingRequest"},
      {Kind::pairingChallenge, "pairingChallenge"},
      {Kind::pairingCompletion, "pairingCompletion"},
      {Kind::pairingAccepted, "pairingAccepted"},
      {Kind::authenticationRequest, "authenticationRequest"},
      {Kind::authenticationChallenge, "authenticationChallenge"},
      {Kind::rejected, "rejected"},
  }};

  // Alternatives in the order of Kind.
  using Payload = std::variant<CompanionPairingRequest, CompanionPairingChallenge, CompanionPairingCompletion,
                               CompanionPairingAccepted, CompanionAuthenticationRequest,
                               CompanionAuthenticationChallenge, std::string>;

  explicit CompanionPlainMessage(Payload payload) : payload_(std::move(payload)) {}

  static CompanionPlainMessage pairingRequest(CompanionPairingRequest value) {
    return CompanionPlainMessage(Payload(std::move(value)));
  }
  static CompanionPlainMessage pairingChallenge(CompanionPairingChallenge value) {
    return CompanionPlainMessage(Payload(std::move(value)));
  }
  static CompanionPlainMessage pairingCompletion(CompanionPairingCompletion value) {
    return CompanionPlainMessage(Payload(std::move(value)));
  }
  static CompanionPlainMessage pairingAccepted(CompanionPairingAccepted value) {
    return CompanionPlainMessage(Payload(std::move(value)));
  }
  static CompanionPlainMessage authenticationRequest(CompanionAuthenticationRequest value) {
    return CompanionPlainMessage(Payload(std::move(value)));
  }
  static CompanionPlainMessage authenticationChallenge(CompanionAuthenticationChallenge value) {
    return CompanionPlainMessage(Payload(std::move(value)));
  }
  static CompanionPlainMessage rejected(std::string reason) {
    return CompanionPlainMessage(Payload(std::in_place_index<6>, std::move(reason)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  std::string_view type() const;
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* payloadIf() const {
    return std::get_if<T>(&payload_);
  }
  // The reason of a "rejected" message, else null.
  const std::string* rejectionReason() const { return std::get_if<std::string>(&payload_); }

  // Reads every kind, also those only the companion sends; who may send
  // what is the handshake's decision. Never throws.
  static base::Expected<CompanionPlainMessage, base::JsonError> decode(std::string_view json);
  // Compact JSON, keys sorted, "/" not escaped. Never throws.
  base::Expected<std::string, base::JsonError> encode() const;

  bool operator==(const CompanionPlainMessage&) const = default;

 private:
  Payload payload_;
};

// The only way a plain message leaves the companion (the server runtime's
// writer): its JSON behind a 4-byte big-endian length. Fails with the
// error's text when the message cannot be encoded or the unit would exceed
// the unit limit; nothing may be sent then.
base::Expected<base::Bytes, std::string> encodePlainMessage(const CompanionPlainMessage& message);

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPlainMessage::Kind>
    : EnumJsonCodec<tandrel::protocol::CompanionPlainMessage::Kind,
                    tandrel::protocol::CompanionPlainMessage::kKindNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPairingRequest> {
  static protocol::CompanionPairingRequest read(const Json& value);
  static Json write(const protocol::CompanionPairingRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPairingChallenge> {
  static protocol::CompanionPairingChallenge read(const Json& value);
  static Json write(const protocol::CompanionPairingChallenge& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPairingCompletion> {
  static protocol::CompanionPairingCompletion read(const Json& value);
  static Json write(const protocol::CompanionPairingCompletion& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPairingAccepted> {
  static protocol::CompanionPairingAccepted read(const Json& value);
  static Json write(const protocol::CompanionPairingAccepted& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionAuthenticationRequest> {
  static protocol::CompanionAuthenticationRequest read(const Json& value);
  static Json write(const protocol::CompanionAuthenticationRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionAuthenticationChallenge> {
  static protocol::CompanionAuthenticationChallenge read(const Json& value);
  static Json write(const protocol::CompanionAuthenticationChallenge& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPlainMessage> {
  static protocol::CompanionPlainMessage read(const Json& value);
  static Json write(const protocol::CompanionPlainMessage& value);
};
