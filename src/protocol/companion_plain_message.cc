/*
 * Converts plain messages between JSON text and a typed payload variant, and wraps outgoing ones
 * as length-prefixed units. The variant index is the link between the two sides: it gives the
 * kind, the name on the wire and the reader that rebuilds the payload. Reading looks at "type"
 * first and then picks a reader from a table, while writing visits the payload and lets its C++
 * type choose the codec. The record tables near the end supply the JSON fields of the six struct
 * payloads.
 */
#include "protocol/companion_plain_message.h"

#include <chrono>
#include <utility>

#include "base/json_record_fields.h"
#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {
namespace {

using Payload = CompanionPlainMessage::Payload;

// Catches a payload added without a name, or the reverse. It compares counts only, so the order of
// the two lists must still be kept equal by hand.
static_assert(std::variant_size_v<Payload> == CompanionPlainMessage::kKindNames.size());

template <std::size_t I>
CompanionPlainMessage readPayload(const base::ObjectReader& reader) {
  using T = std::variant_alternative_t<I, Payload>;
  // Building by index rather than by type ties the result to entry I, so the kind of the message
  // matches the reader that was picked.
  return CompanionPlainMessage(Payload(std::in_place_index<I>, reader.required<T>("payload")));
}

using Reader = CompanionPlainMessage (*)(const base::ObjectReader&);

// Expands to one function pointer per variant alternative, in variant order. A new alternative
// gets its reader without any change here.
constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{&readPayload<I>...};
}(std::make_index_sequence<std::variant_size_v<Payload>>{});

}  // namespace

std::int64_t CompanionPairingChallenge::secondsUntil(base::Date expiresAt, base::Date now) {
  // Handled first so that an expired date gives 0 instead of a negative count.
  if (expiresAt <= now) return 0;
  // The cast drops the fraction: 90.9 seconds left gives 90, and 0.4 seconds left gives 0.
  return std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
}

std::string_view CompanionPlainMessage::type() const { return kKindNames[payload_.index()].name; }

base::Expected<CompanionPlainMessage, base::JsonError> CompanionPlainMessage::decode(std::string_view json) {
  return base::decodeJson<CompanionPlainMessage>(json);
}

base::Expected<std::string, base::JsonError> CompanionPlainMessage::encode() const { return base::encodeJson(*this); }

// JSON errors and framing errors have different types, so both are reduced to their text here.
base::Expected<base::Bytes, std::string> encodePlainMessage(const CompanionPlainMessage& message) {
  auto json = message.encode();
  if (!json) return base::unexpected(std::move(json).error().message);
  auto unit = CompanionSecureFrameCodec::lengthPrefixed(base::asBytes(*json));
  if (!unit) return base::unexpected(unit.error().errorDescription());
  return std::move(*unit);
}

}  // namespace tandrel::protocol

namespace tandrel::base {

using namespace protocol;
using namespace record_fields;

using Request = CompanionPairingRequest;
constexpr auto kPairingRequest =
    recordFields<Request>("a pairing request object", required("clientName", &Request::clientName),
                          required("clientPublicKey", &Request::clientPublicKey));

using Challenge = CompanionPairingChallenge;
// expiresAt goes through its own millisecond codec, which keeps this date format local to the
// field. A challenge without expiresInSeconds still reads, leaving the optional empty.
constexpr auto kPairingChallenge = recordFields<Challenge>(
    "a pairing challenge object", required("invitationID", &Challenge::invitationID),
    required("companionPublicKey", &Challenge::companionPublicKey),
    required("companionFingerprint", &Challenge::companionFingerprint), required("nonce", &Challenge::nonce),
    requiredAs<MillisecondsSince1970>("expiresAt", &Challenge::expiresAt),
    optional("expiresInSeconds", &Challenge::expiresInSeconds));

using Completion = CompanionPairingCompletion;
constexpr auto kPairingCompletion =
    recordFields<Completion>("a pairing completion object", required("invitationID", &Completion::invitationID),
                             required("verificationCode", &Completion::verificationCode));

using Accepted = CompanionPairingAccepted;
constexpr auto kPairingAccepted = recordFields<Accepted>(
    "a pairing acceptance object", required("clientFingerprint", &Accepted::clientFingerprint));

using AuthRequest = CompanionAuthenticationRequest;
constexpr auto kAuthenticationRequest = recordFields<AuthRequest>(
    "an authentication request object", required("clientFingerprint", &AuthRequest::clientFingerprint),
    required("clientNonce", &AuthRequest::clientNonce));

using AuthChallenge = CompanionAuthenticationChallenge;
constexpr auto kAuthenticationChallenge = recordFields<AuthChallenge>(
    "an authentication challenge object", required("serverNonce", &AuthChallenge::serverNonce),
    required("serverProof", &AuthChallenge::serverProof));

TANDREL_JSON_RECORD_CODEC(Request, kPairingRequest)
TANDREL_JSON_RECORD_CODEC(Challenge, kPairingChallenge)
TANDREL_JSON_RECORD_CODEC(Completion, kPairingCompletion)
TANDREL_JSON_RECORD_CODEC(Accepted, kPairingAccepted)
TANDREL_JSON_RECORD_CODEC(AuthRequest, kAuthenticationRequest)
TANDREL_JSON_RECORD_CODEC(AuthChallenge, kAuthenticationChallenge)

CompanionPlainMessage JsonCodec<CompanionPlainMessage>::read(const Json& value) {
  ObjectReader reader(value, "a plain message object");
  auto kind = reader.required<CompanionPlainMessage::Kind>("type");
  // The cast relies on Kind having the same order as Payload. If they differed, a payload would be
  // read as the wrong type.
  return kReaders[static_cast<std::size_t>(kind)](reader);
}

Json JsonCodec<CompanionPlainMessage>::write(const CompanionPlainMessage& value) {
  return ObjectWriter()
      .set("type", value.kind())
      .setJson("payload", std::visit([](const auto& payload) { return JsonCodec<std::decay_t<decltype(payload)>>::write(payload); },
                                     value.payload()))
      .take();
}

}  // namespace tandrel::base
