#pragma once

// The message of one secure frame: {"type": <kind>, "payload": <record>}.
// Every request and reply after authentication is one of these.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_clipboard_command.h"
#include "protocol/companion_display_messages.h"
#include "protocol/companion_file_browsing_messages.h"
#include "protocol/companion_file_command.h"
#include "protocol/companion_h264_frame.h"
#include "protocol/companion_input_messages.h"
#include "protocol/companion_request_id.h"
#include "protocol/companion_rich_clipboard.h"
#include "protocol/companion_stream_messages.h"
#include "protocol/companion_system_messages.h"
#include "protocol/companion_wake_relay_messages.h"

namespace tandrel::protocol {

// The 34 type strings, in table order; each name is its case name.
enum class CompanionSecureMessageKind : std::uint8_t {
  sessionReady,
  sessionAccepted,
  startStream,
  stopStream,
  sessionLockState,
  requestKeyFrame,
  setVideoTierCap,
  videoFrameReceipt,
  configureWakeRelayAllowlist,
  wakeRelay,
  wakeRelayResponse,
  videoFormat,
  videoFrame,
  input,
  acknowledgement,
  clipboardSet,
  clipboardGet,
  clipboardUpdate,
  fileCommand,
  fileResponse,
  displayCatalogRequest,
  displayCatalog,
  selectDisplay,
  richClipboardSet,
  richClipboardGet,
  richClipboardUpdate,
  fileBrowse,
  fileListing,
  fileManifestRequest,
  fileManifest,
  systemCommand,
  curtain,
  ping,
  pong,
};

inline constexpr std::size_t kCompanionSecureMessageKindCount = 34;

inline constexpr std::array<base::EnumName<CompanionSecureMessageKind>, kCompanionSecureMessageKindCount>
    kCompanionSecureMessageKindNames{{
        {CompanionSecureMessageKind::sessionReady, "sessionReady"},
        {CompanionSecureMessageKind::sessionAccepted, "sessionAccepted"},
        {CompanionSecureMessageKind::startStream, "startStream"},
        {CompanionSecureMessageKind::stopStream, "stopStream"},
        {CompanionSecureMessageKind::sessionLockState, "sessionLockState"},
        {CompanionSecureMessageKind::requestKeyFrame, "requestKeyFrame"},
        {CompanionSecureMessageKind::setVideoTierCap, "setVideoTierCap"},
        {CompanionSecureMessageKind::videoFrameReceipt, "videoFrameReceipt"},
        {CompanionSecureMessageKind::configureWakeRelayAllowlist, "configureWakeRelayAllowlist"},
        {CompanionSecureMessageKind::wakeRelay, "wakeRelay"},
        {CompanionSecureMessageKind::wakeRelayResponse, "wakeRelayResponse"},
        {CompanionSecureMessageKind::videoFormat, "videoFormat"},
        {CompanionSecureMessageKind::videoFrame, "videoFrame"},
        {CompanionSecureMessageKind::input, "input"},
        {CompanionSecureMessageKind::acknowledgement, "acknowledgement"},
        {CompanionSecureMessageKind::clipboardSet, "clipboardSet"},
        {CompanionSecureMessageKind::clipboardGet, "clipboardGet"},
        {CompanionSecureMessageKind::clipboardUpdate, "clipboardUpdate"},
        {CompanionSecureMessageKind::fileCommand, "fileCommand"},
        {CompanionSecureMessageKind::fileResponse, "fileResponse"},
        {CompanionSecureMessageKind::displayCatalogRequest, "displayCatalogRequest"},
        {CompanionSecureMessageKind::displayCatalog, "displayCatalog"},
        {CompanionSecureMessageKind::selectDisplay, "selectDisplay"},
        {CompanionSecureMessageKind::richClipboardSet, "richClipboardSet"},
        {CompanionSecureMessageKind::richClipboardGet, "richClipboardGet"},
        {CompanionSecureMessageKind::richClipboardUpdate, "richClipboardUpdate"},
        {CompanionSecureMessageKind::fileBrowse, "fileBrowse"},
        {CompanionSecureMessageKind::fileListing, "fileListing"},
        {CompanionSecureMessageKind::fileManifestRequest, "fileManifestRequest"},
        {CompanionSecureMessageKind::fileManifest, "fileManifest"},
        {CompanionSecureMessageKind::systemCommand, "systemCommand"},
        {CompanionSecureMessageKind::curtain, "curtain"},
        {CompanionSecureMessageKind::ping, "ping"},
        {CompanionSecureMessageKind::pong, "pong"},
    }};

// The payload type of each kind that has exactly one. "sessionReady" and
// "sessionAccepted" have several forms and their own factories.
template <CompanionSecureMessageKind K>
struct CompanionSecureMessagePayload;

#define TANDREL_SECURE_MESSAGE_PAYLOAD(kind, Type)                 \
  template <>                                                      \
  struct CompanionSecureMessagePayload<CompanionSecureMessageKind::kind> { \
    using type = Type;                                             \
  }
TANDREL_SECURE_MESSAGE_PAYLOAD(startStream, CompanionStreamRequest);
TANDREL_SECURE_MESSAGE_PAYLOAD(stopStream, CompanionRequestID);
TANDREL_SECURE_MESSAGE_PAYLOAD(sessionLockState, CompanionSessionLockUpdate);
TANDREL_SECURE_MESSAGE_PAYLOAD(requestKeyFrame, CompanionRequestID);
TANDREL_SECURE_MESSAGE_PAYLOAD(setVideoTierCap, CompanionVideoTierCapCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(videoFrameReceipt, CompanionVideoFrameReceipt);
TANDREL_SECURE_MESSAGE_PAYLOAD(configureWakeRelayAllowlist, CompanionWakeRelayAllowlistCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(wakeRelay, CompanionWakeRelayRequest);
TANDREL_SECURE_MESSAGE_PAYLOAD(wakeRelayResponse, CompanionWakeRelayResponse);
TANDREL_SECURE_MESSAGE_PAYLOAD(videoFormat, CompanionH264Format);
TANDREL_SECURE_MESSAGE_PAYLOAD(videoFrame, CompanionH264Frame);
TANDREL_SECURE_MESSAGE_PAYLOAD(input, CompanionInputEvent);
TANDREL_SECURE_MESSAGE_PAYLOAD(acknowledgement, CompanionCommandAcknowledgement);
TANDREL_SECURE_MESSAGE_PAYLOAD(clipboardSet, CompanionClipboardCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(clipboardGet, CompanionClipboardCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(clipboardUpdate, CompanionClipboardCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(fileCommand, CompanionFileCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(fileResponse, CompanionFileResponse);
TANDREL_SECURE_MESSAGE_PAYLOAD(displayCatalogRequest, CompanionDisplayCatalogRequest);
TANDREL_SECURE_MESSAGE_PAYLOAD(displayCatalog, CompanionDisplayCatalog);
TANDREL_SECURE_MESSAGE_PAYLOAD(selectDisplay, CompanionDisplaySelection);
TANDREL_SECURE_MESSAGE_PAYLOAD(richClipboardSet, CompanionRichClipboardCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(richClipboardGet, CompanionRichClipboardCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(richClipboardUpdate, CompanionRichClipboardCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(fileBrowse, CompanionFileBrowseRequest);
TANDREL_SECURE_MESSAGE_PAYLOAD(fileListing, CompanionFileListing);
TANDREL_SECURE_MESSAGE_PAYLOAD(fileManifestRequest, CompanionFileManifestRequest);
TANDREL_SECURE_MESSAGE_PAYLOAD(fileManifest, CompanionFileManifestResponse);
TANDREL_SECURE_MESSAGE_PAYLOAD(systemCommand, CompanionSystemCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(curtain, CompanionCurtainCommand);
TANDREL_SECURE_MESSAGE_PAYLOAD(ping, std::uint64_t);
TANDREL_SECURE_MESSAGE_PAYLOAD(pong, std::uint64_t);
#undef TANDREL_SECURE_MESSAGE_PAYLOAD

// An immutable message value: its kind (none for a type string outside the
// table, kept as text) and the payload of that kind.
class CompanionSecureMessage {
 public:
  using Kind = CompanionSecureMessageKind;
  template <Kind K>
  using PayloadOf = typename CompanionSecureMessagePayload<K>::type;

  enum class Sender : std::uint8_t { device, mac, both };

  // The "sessionReady" payload when present.
  struct SessionReadyOptions {
    bool supportsCapabilityExtensions = false;
    std::optional<std::vector<std::string>> capabilityExtensions;

    bool operator==(const SessionReadyOptions&) const = default;
  };

  // The payloads of the "sessionReady" forms that carry one; plain
  // sessionReady carries none.
  struct SessionReadyWithCapabilityExtensions {
    bool operator==(const SessionReadyWithCapabilityExtensions&) const = default;
  };
  struct SessionReadyWithClientCapabilities {
    std::vector<std::string> capabilityExtensions;  // may be empty
    bool operator==(const SessionReadyWithClientCapabilities&) const = default;
  };

  // One alternative per distinct payload type; the kind tells kinds that
  // share a type apart. monostate: no payload (sessionReady, unknown).
  // sessionAccepted carries either the bare list or the advertisement.
  using Payload = std::variant<std::monostate, SessionReadyWithCapabilityExtensions,
                               SessionReadyWithClientCapabilities, std::vector<CompanionCapability>,
                               CompanionCapabilityExtensionAdvertisement, CompanionStreamRequest,
                               CompanionRequestID, CompanionSessionLockUpdate, CompanionVideoTierCapCommand,
                               CompanionVideoFrameReceipt, CompanionWakeRelayAllowlistCommand,
                               CompanionWakeRelayRequest, CompanionWakeRelayResponse, CompanionH264Format,
                               CompanionH264Frame, CompanionInputEvent, CompanionCommandAcknowledgement,
                               CompanionClipboardCommand, CompanionFileCommand, CompanionFileResponse,
                               CompanionDisplayCatalogRequest, CompanionDisplayCatalog,
                               CompanionDisplaySelection, CompanionRichClipboardCommand,
                               CompanionFileBrowseRequest, CompanionFileListing, CompanionFileManifestRequest,
                               CompanionFileManifestResponse, CompanionSystemCommand, CompanionCurtainCommand,
                               std::uint64_t>;

  // ---- The type table ----

  // None for a string outside the table; letter case counts.
  static std::optional<Kind> kindFromType(std::string_view type);
  static std::string_view typeName(Kind kind);
  static Sender sender(Kind kind);
  // A device that sends one of these is closed without a reply.
  static bool isSentOnlyByMac(Kind kind) { return sender(kind) == Sender::mac; }

  // ---- Building ----

  static CompanionSecureMessage sessionReady() { return {Kind::sessionReady, std::monostate{}}; }
  static CompanionSecureMessage sessionReadyWithCapabilityExtensions() {
    return {Kind::sessionReady, SessionReadyWithCapabilityExtensions{}};
  }
  static CompanionSecureMessage sessionReadyWithClientCapabilities(std::vector<std::string> capabilityExtensions) {
    return {Kind::sessionReady, SessionReadyWithClientCapabilities{std::move(capabilityExtensions)}};
  }
  static CompanionSecureMessage sessionAccepted(std::vector<CompanionCapability> capabilities) {
    return {Kind::sessionAccepted, std::move(capabilities)};
  }
  static CompanionSecureMessage sessionAcceptedWithCapabilityExtensions(
      CompanionCapabilityExtensionAdvertisement advertisement) {
    return {Kind::sessionAccepted, std::move(advertisement)};
  }
  // Every kind with one payload type, e.g. make<Kind::startStream>(request).
  template <Kind K>
  static CompanionSecureMessage make(PayloadOf<K> payload) {
    return {K, std::move(payload)};
  }
  static CompanionSecureMessage videoFrame(CompanionH264Frame frame) { return make<Kind::videoFrame>(std::move(frame)); }
  static CompanionSecureMessage ping(std::uint64_t value) { return make<Kind::ping>(value); }
  static CompanionSecureMessage pong(std::uint64_t value) { return make<Kind::pong>(value); }
  // A type string outside the table, as received.
  static CompanionSecureMessage unknown(std::string type) {
    CompanionSecureMessage message(Kind::sessionReady, std::monostate{});
    message.kind_.reset();
    message.unknownType_ = std::move(type);
    return message;
  }

  // The answer to "sessionReady": legacy clients get the bare list of
  // negotiated base capabilities, extension clients the advertisement form
  // (even when no extension capability is advertised).
  static CompanionSecureMessage sessionAcceptedReply(const std::vector<CompanionCapability>& advertised,
                                                     bool isExtensionClient,
                                                     const std::vector<std::string>& clientExtensions);

  // ---- Reading ----

  // None for an unknown type.
  std::optional<Kind> kind() const { return kind_; }
  bool isUnknown() const { return !kind_; }
  // The type string: the kind's name, or the unknown text as received.
  std::string_view type() const;

  const Payload& payload() const { return payload_; }
  // The payload if it has type T, else null.
  template <class T>
  const T* payloadIf() const {
    return std::get_if<T>(&payload_);
  }
  // The payload if the message is of kind K, else null.
  template <Kind K>
  const PayloadOf<K>* payloadOf() const {
    return kind_ == K ? std::get_if<PayloadOf<K>>(&payload_) : nullptr;
  }

  // The payload moved out if the message is of kind K (the message keeps
  // its kind, without payload), else none: a megabyte record changes hands
  // without a copy.
  template <Kind K>
  std::optional<PayloadOf<K>> takePayloadOf() && {
    auto* payload = kind_ == K ? std::get_if<PayloadOf<K>>(&payload_) : nullptr;
    if (!payload) return std::nullopt;
    std::optional<PayloadOf<K>> taken(std::move(*payload));
    payload_ = std::monostate{};
    return taken;
  }

  bool isVideoFrame() const { return kind_ == Kind::videoFrame; }
  const CompanionH264Frame* videoFramePayload() const { return payloadOf<Kind::videoFrame>(); }

  // ---- Wire form ----

  // Parses and decodes one secure frame's JSON. Never throws.
  static base::Expected<CompanionSecureMessage, base::JsonError> decode(std::string_view json);
  // Compact JSON, keys sorted at every depth, "/" not escaped. Fails only for
  // values the program built badly (text that is not UTF-8, a non-finite
  // number). Never throws.
  base::Expected<std::string, base::JsonError> encode() const;

  bool operator==(const CompanionSecureMessage&) const = default;

 private:
  CompanionSecureMessage(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  std::optional<Kind> kind_;
  std::string unknownType_;  // only for unknown
  Payload payload_;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionSecureMessageKind>
    : EnumJsonCodec<tandrel::protocol::CompanionSecureMessageKind,
                    tandrel::protocol::kCompanionSecureMessageKindNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionSecureMessage::SessionReadyOptions> {
  static protocol::CompanionSecureMessage::SessionReadyOptions read(const Json& value);
  static Json write(const protocol::CompanionSecureMessage::SessionReadyOptions& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionSecureMessage> {
  static protocol::CompanionSecureMessage read(const Json& value);
  static Json write(const protocol::CompanionSecureMessage& value);
};
