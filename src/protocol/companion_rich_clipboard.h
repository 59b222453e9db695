#pragma once

// Clipboard content exchanged with devices, and the check every content
// passes before it touches the computer's clipboard or leaves the computer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/uuid.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

enum class CompanionClipboardContentKind { plainText, rtf, png, url };

// Every case in declaration order.
inline constexpr std::array<CompanionClipboardContentKind, 4> kAllCompanionClipboardContentKinds = {
    CompanionClipboardContentKind::plainText, CompanionClipboardContentKind::rtf,
    CompanionClipboardContentKind::png, CompanionClipboardContentKind::url};

inline constexpr std::array<base::EnumName<CompanionClipboardContentKind>, 4>
    kCompanionClipboardContentKindNames = {{
        {CompanionClipboardContentKind::plainText, "plainText"},
        {CompanionClipboardContentKind::rtf, "rtf"},
        {CompanionClipboardContentKind::png, "png"},
        {CompanionClipboardContentKind::url, "url"},
    }};

// The uniform type identifiers a kind may travel under; compared exactly.
std::span<const std::string_view> allowedTypeIdentifiers(CompanionClipboardContentKind kind);
// The most payload bytes a content of this kind may carry.
std::size_t payloadLimit(CompanionClipboardContentKind kind);

// Why clipboard content was refused; the description is what the device sees.
struct CompanionEnhancedProtocolError {
  enum class Kind : std::uint8_t { clipboardPayloadTooLarge, invalidClipboardPayload, invalidClipboardType };

  static CompanionEnhancedProtocolError clipboardPayloadTooLarge() { return {Kind::clipboardPayloadTooLarge}; }
  static CompanionEnhancedProtocolError invalidClipboardPayload() { return {Kind::invalidClipboardPayload}; }
  static CompanionEnhancedProtocolError invalidClipboardType() { return {Kind::invalidClipboardType}; }

  std::string errorDescription() const;
  bool operator==(const CompanionEnhancedProtocolError&) const = default;

  Kind kind = Kind::invalidClipboardPayload;
};

struct CompanionClipboardContent {
  base::Uuid changeID;  // kept when forwarded, so a change is applied once
  base::Uuid originID;  // who produced the change
  CompanionClipboardContentKind kind = CompanionClipboardContentKind::plainText;
  std::string uniformTypeIdentifier;
  base::Bytes payload;

  // Size, then type identifier, then form; the first failure wins. Only
  // signatures are looked at: images and documents are never decoded.
  base::Expected<void, CompanionEnhancedProtocolError> validate() const;

  bool operator==(const CompanionClipboardContent&) const = default;
};

// Shared by the set, get and update messages; a get carries no content.
struct CompanionRichClipboardCommand {
  CompanionRequestID requestID;
  std::optional<CompanionClipboardContent> content;

  bool operator==(const CompanionRichClipboardCommand&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionClipboardContentKind>
    : EnumJsonCodec<tandrel::protocol::CompanionClipboardContentKind,
                    tandrel::protocol::kCompanionClipboardContentKindNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionClipboardContent> {
  static protocol::CompanionClipboardContent read(const Json& value);
  static Json write(const protocol::CompanionClipboardContent& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionRichClipboardCommand> {
  static protocol::CompanionRichClipboardCommand read(const Json& value);
  static Json write(const protocol::CompanionRichClipboardCommand& value);
};
