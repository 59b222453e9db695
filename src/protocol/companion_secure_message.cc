/*
 * Maps a JSON object, a type name with an optional payload, to a typed message and back. Reading
 * turns the name into a kind and uses it as the index into a table of reader functions built at
 * compile time; writing visits the payload variant instead, so the alternative held decides the
 * JSON form. The two session kinds that accept several payload forms have readers of their own,
 * and the rest share one generic reader. The lookups by kind rely on the enumerators running from
 * 0 without gaps.
 */
#include "protocol/companion_secure_message.h"

#include <utility>

#include "base/json_record_fields.h"

namespace tandrel::protocol {
namespace {

using Kind = CompanionSecureMessageKind;
using Sender = CompanionSecureMessage::Sender;
using KindCodec = base::JsonCodec<Kind>;

constexpr std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

// Filled with device first, so a kind added to the enum counts as sent by the device until it is
// listed here as mac or both.
constexpr std::array<Sender, kCompanionSecureMessageKindCount> kSenders = [] {
  std::array<Sender, kCompanionSecureMessageKindCount> senders{};
  senders.fill(Sender::device);
  for (Kind kind : {Kind::sessionAccepted, Kind::sessionLockState, Kind::wakeRelayResponse, Kind::videoFormat,
                    Kind::videoFrame, Kind::acknowledgement, Kind::clipboardUpdate, Kind::fileResponse,
                    Kind::displayCatalog, Kind::richClipboardUpdate, Kind::fileListing, Kind::fileManifest}) {
    senders[index(kind)] = Sender::mac;
  }
  senders[index(Kind::ping)] = Sender::both;
  senders[index(Kind::pong)] = Sender::both;
  return senders;
}();

// The payload picks one of three forms. Without a payload, or with the support flag false, the
// result is the plain form, and an extension list sent beside a false flag is ignored. A true flag
// gives the client capabilities form when a list is present and the bare extension form when it is
// not.
CompanionSecureMessage readSessionReady(const base::ObjectReader& reader) {
  auto options = reader.optional<CompanionSecureMessage::SessionReadyOptions>("payload");
  if (!options || !options->supportsCapabilityExtensions) return CompanionSecureMessage::sessionReady();
  if (options->capabilityExtensions) {
    return CompanionSecureMessage::sessionReadyWithClientCapabilities(std::move(*options->capabilityExtensions));
  }
  return CompanionSecureMessage::sessionReadyWithCapabilityExtensions();
}

// The bare array first; when that fails for any reason the advertisement
// object, whose error is the one reported.
CompanionSecureMessage readSessionAccepted(const base::ObjectReader& reader) {
  if (const base::Json* payload = reader.find("payload")) {
    try {
      return CompanionSecureMessage::sessionAccepted(
          base::JsonCodec<std::vector<CompanionCapability>>::read(*payload));
    } catch (const base::JsonDecodeError&) {
      // Fall through to the advertisement form.
    }
  }
  return CompanionSecureMessage::sessionAcceptedWithCapabilityExtensions(
      reader.required<CompanionCapabilityExtensionAdvertisement>("payload"));
}

// The branches are chosen at compile time, so the generic one is instantiated only for kinds with
// a single payload type. Such a kind needs a PayloadOf type with a JsonCodec, or the reader table
// does not compile.
template <Kind K>
CompanionSecureMessage readKind(const base::ObjectReader& reader) {
  if constexpr (K == Kind::sessionReady) {
    return readSessionReady(reader);
  } else if constexpr (K == Kind::sessionAccepted) {
    return readSessionAccepted(reader);
  } else {
    return CompanionSecureMessage::make<K>(reader.required<CompanionSecureMessage::PayloadOf<K>>("payload"));
  }
}

using Reader = CompanionSecureMessage (*)(const base::ObjectReader&);

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{&readKind<static_cast<Kind>(I)>...};
}(std::make_index_sequence<kCompanionSecureMessageKindCount>{});

// Visitor over the payload alternatives. The plain overloads win over the template for the types
// they name; the remaining records go through their own codec.
struct PayloadWriter {
  base::Json operator()(std::monostate) const { return nullptr; }  // no "payload" key is written
  base::Json operator()(const CompanionSecureMessage::SessionReadyWithCapabilityExtensions&) const {
    // The flag is written as true because readSessionReady would turn a false one back into the
    // plain form; this way the message reads back as the same form.
    return base::JsonCodec<CompanionSecureMessage::SessionReadyOptions>::write({true, std::nullopt});
  }
  base::Json operator()(const CompanionSecureMessage::SessionReadyWithClientCapabilities& ready) const {
    return base::JsonCodec<CompanionSecureMessage::SessionReadyOptions>::write({true, ready.capabilityExtensions});
  }
  template <class T>
  base::Json operator()(const T& record) const {
    return base::JsonCodec<T>::write(record);
  }
};

}  // namespace

std::optional<Kind> CompanionSecureMessage::kindFromType(std::string_view type) { return KindCodec::fromName(type); }

std::string_view CompanionSecureMessage::typeName(Kind kind) { return kCompanionSecureMessageKindNames[index(kind)].name; }

Sender CompanionSecureMessage::sender(Kind kind) { return kSenders[index(kind)]; }

// For an unknown type the view points into this message, so it must not be used after the message
// is gone.
std::string_view CompanionSecureMessage::type() const { return kind_ ? typeName(*kind_) : unknownType_; }

CompanionSecureMessage CompanionSecureMessage::sessionAcceptedReply(const std::vector<CompanionCapability>& advertised,
                                                                    bool isExtensionClient,
                                                                    const std::vector<std::string>& clientExtensions) {
  auto negotiated = negotiatedCapabilities(advertised, isExtensionClient, clientExtensions);
  // A client without extension support gets the bare capability array. An extension client gets an
  // object that splits the same negotiated set into base capabilities and extension names;
  // readSessionAccepted takes either form.
  if (!isExtensionClient) return sessionAccepted(std::move(negotiated));
  return sessionAcceptedWithCapabilityExtensions({baseCapabilities(negotiated), extensionCapabilityNames(negotiated)});
}

base::Expected<CompanionSecureMessage, base::JsonError> CompanionSecureMessage::decode(std::string_view json) {
  return base::decodeJson<CompanionSecureMessage>(json);
}

base::Expected<std::string, base::JsonError> CompanionSecureMessage::encode() const { return base::encodeJson(*this); }

}  // namespace tandrel::protocol

namespace tandrel::base {

using protocol::CompanionSecureMessage;

using namespace record_fields;

using ReadyOptions = CompanionSecureMessage::SessionReadyOptions;
// The flag is required within the object, so leaving out the whole payload is accepted as a plain
// session ready, but a payload object without the flag is not.
constexpr auto kReadyOptions = recordFields<ReadyOptions>(
    "a session ready options object",
    required("supportsCapabilityExtensions", &ReadyOptions::supportsCapabilityExtensions),
    optional("capabilityExtensions", &ReadyOptions::capabilityExtensions));

TANDREL_JSON_RECORD_CODEC(ReadyOptions, kReadyOptions)

CompanionSecureMessage JsonCodec<CompanionSecureMessage>::read(const Json& value) {
  ObjectReader reader(value, "a message object");
  auto type = reader.required<std::string>("type");
  auto kind = CompanionSecureMessage::kindFromType(type);
  // An unknown type is no error, and its payload is not looked at.
  if (!kind) return CompanionSecureMessage::unknown(std::move(type));
  // The index is in range because the kind came from kindFromType, which returned nothing for
  // names it does not know.
  return protocol::kReaders[protocol::index(*kind)](reader);
}

Json JsonCodec<CompanionSecureMessage>::write(const CompanionSecureMessage& value) {
  ObjectWriter writer;
  writer.set("type", std::string(value.type()));
  // Messages without a payload get no key at all, not a null. An unknown message was built from
  // its type alone, so writing it back does not restore the payload it arrived with.
  if (!std::holds_alternative<std::monostate>(value.payload())) {
    writer.setJson("payload", std::visit(protocol::PayloadWriter{}, value.payload()));
  }
  return writer.take();
}

}  // namespace tandrel::base
