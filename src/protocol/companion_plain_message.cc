#include "protocol/companion_plain_message.h"

#include <chrono>
#include <utility>

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {
namespace {

using Payload = CompanionPlainMessage::Payload;

static_assert(std::variant_size_v<Payload> == CompanionPlainMessage::kKindNames.size());

template <std::size_t I>
CompanionPlainMessage readPayload(const base::ObjectReader& reader) {
  using T = std::variant_alternative_t<I, Payload>;
  return CompanionPlainMessage(Payload(std::in_place_index<I>, reader.required<T>("payload")));
}

using Reader = CompanionPlainMessage (*)(const base::ObjectReader&);

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{&readPayload<I>...};
}(std::make_index_sequence<std::variant_size_v<Payload>>{});

}  // namespace

std::int64_t CompanionPairingChallenge::secondsUntil(base::Date expiresAt, base::Date now) {
  if (expiresAt <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
}

std::string_view CompanionPlainMessage::type() const { return kKindNames[payload_.index()].name; }

base::Expected<CompanionPlainMessage, base::JsonError> CompanionPlainMessage::decode(std::string_view json) {
  return base::decodeJson<CompanionPlainMessage>(json);
}

base::Expected<std::string, base::JsonError> CompanionPlainMessage::encode() const { return base::encodeJson(*this); }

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

CompanionPairingRequest JsonCodec<CompanionPairingRequest>::read(const Json& value) {
  ObjectReader reader(value, "a pairing request object");
  return {reader.required<std::string>("clientName"), reader.required<Bytes>("clientPublicKey")};
}

Json JsonCodec<CompanionPairingRequest>::write(const CompanionPairingRequest& value) {
  return ObjectWriter().set("clientName", value.clientName).set("clientPublicKey", value.clientPublicKey).take();
}

CompanionPairingChallenge JsonCodec<CompanionPairingChallenge>::read(const Json& value) {
  ObjectReader reader(value, "a pairing challenge object");
  CompanionPairingChallenge out;
  out.invitationID = reader.required<Uuid>("invitationID");
  out.companionPublicKey = reader.required<Bytes>("companionPublicKey");
  out.companionFingerprint = reader.required<std::string>("companionFingerprint");
  out.nonce = reader.required<Bytes>("nonce");
  out.expiresAt = reader.required<MillisecondsSince1970>("expiresAt").date;
  out.expiresInSeconds = reader.optional<std::int64_t>("expiresInSeconds");
  return out;
}

Json JsonCodec<CompanionPairingChallenge>::write(const CompanionPairingChallenge& value) {
  return ObjectWriter()
      .set("invitationID", value.invitationID)
      .set("companionPublicKey", value.companionPublicKey)
      .set("companionFingerprint", value.companionFingerprint)
      .set("nonce", value.nonce)
      .set("expiresAt", MillisecondsSince1970{value.expiresAt})
      .setOptional("expiresInSeconds", value.expiresInSeconds)
      .take();
}

CompanionPairingCompletion JsonCodec<CompanionPairingCompletion>::read(const Json& value) {
  ObjectReader reader(value, "a pairing completion object");
  return {reader.required<Uuid>("invitationID"), reader.required<std::string>("verificationCode")};
}

Json JsonCodec<CompanionPairingCompletion>::write(const CompanionPairingCompletion& value) {
  return ObjectWriter()
      .set("invitationID", value.invitationID)
      .set("verificationCode", value.verificationCode)
      .take();
}

CompanionPairingAccepted JsonCodec<CompanionPairingAccepted>::read(const Json& value) {
  ObjectReader reader(value, "a pairing acceptance object");
  return {reader.required<std::string>("clientFingerprint")};
}

Json JsonCodec<CompanionPairingAccepted>::write(const CompanionPairingAccepted& value) {
  return ObjectWriter().set("clientFingerprint", value.clientFingerprint).take();
}

CompanionAuthenticationRequest JsonCodec<CompanionAuthenticationRequest>::read(const Json& value) {
  ObjectReader reader(value, "an authentication request object");
  return {reader.required<std::string>("clientFingerprint"), reader.required<Bytes>("clientNonce")};
}

Json JsonCodec<CompanionAuthenticationRequest>::write(const CompanionAuthenticationRequest& value) {
  return ObjectWriter()
      .set("clientFingerprint", value.clientFingerprint)
      .set("clientNonce", value.clientNonce)
      .take();
}

CompanionAuthenticationChallenge JsonCodec<CompanionAuthenticationChallenge>::read(const Json& value) {
  ObjectReader reader(value, "an authentication challenge object");
  return {reader.required<Bytes>("serverNonce"), reader.required<Bytes>("serverProof")};
}

Json JsonCodec<CompanionAuthenticationChallenge>::write(const CompanionAuthenticationChallenge& value) {
  return ObjectWriter().set("serverNonce", value.serverNonce).set("serverProof", value.serverProof).take();
}

CompanionPlainMessage JsonCodec<CompanionPlainMessage>::read(const Json& value) {
  ObjectReader reader(value, "a plain message object");
  auto kind = reader.required<CompanionPlainMessage::Kind>("type");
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
