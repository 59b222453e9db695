/*
 * Defines the input event sent for pointer, scroll, key and text actions, and the acknowledgement
 * that reports a request's outcome. Both carry a requestID. The enums travel as the names in the
 * tables beside them, while the two records have codecs declared here and defined in the source
 * file.
 */
#pragma once

// Payload records of "input" and "acknowledgement".

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

enum class CompanionInputKind : std::uint8_t { pointerMove, pointerButton, scroll, key, text };

// A new kind needs a row here and a larger count. Raising the count alone would still compile and
// leave a zero-initialised last row.
inline constexpr std::array<base::EnumName<CompanionInputKind>, 5> kCompanionInputKindNames{{
    {CompanionInputKind::pointerMove, "pointerMove"},
    {CompanionInputKind::pointerButton, "pointerButton"},
    {CompanionInputKind::scroll, "scroll"},
    {CompanionInputKind::key, "key"},
    {CompanionInputKind::text, "text"},
}};

enum class CompanionPointerButton : std::uint8_t { left, right, middle };

inline constexpr std::array<base::EnumName<CompanionPointerButton>, 3> kCompanionPointerButtonNames{{
    {CompanionPointerButton::left, "left"},
    {CompanionPointerButton::right, "right"},
    {CompanionPointerButton::middle, "middle"},
}};

// Payload of "input". Every field but requestID and kind is optional for
// every kind; the input executor decides which ones a kind needs.
struct CompanionInputEvent {
  // Absent and zero are different values throughout: deltaX 0 is a stated lack of movement, a
  // missing deltaX says nothing.
  CompanionRequestID requestID{};
  CompanionInputKind kind = CompanionInputKind::pointerMove;
  std::optional<double> x{};  // points of the global display space
  std::optional<double> y{};
  std::optional<double> deltaX{};
  std::optional<double> deltaY{};
  std::optional<CompanionPointerButton> button{};
  std::optional<bool> isDown{};
  std::optional<std::uint16_t> keyCode{};
  // Masks combine by bitwise or, so test a single one with an and: modifiers & 0x20000 is nonzero
  // when shift is set.
  std::optional<std::uint64_t> modifiers{};  // event-flag masks, e.g. shift 0x20000
  std::optional<std::string> text{};
  std::optional<std::string> character{};

  // Compares the doubles exactly, and an event holding a NaN is unequal even to itself.
  bool operator==(const CompanionInputEvent&) const = default;
};

// Payload of "acknowledgement": no errorMessage means the request succeeded.
struct CompanionCommandAcknowledgement {
  CompanionRequestID requestID{};
  // Test for presence, not for length: an empty string is still a present message and so does not
  // mean success.
  std::optional<std::string> errorMessage{};

  bool operator==(const CompanionCommandAcknowledgement&) const = default;
};

}  // namespace tandrel::protocol

// The specialisations must be declared before any code uses these codecs, which is why they sit in
// the header with the types.
template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionInputKind>
    : EnumJsonCodec<tandrel::protocol::CompanionInputKind, tandrel::protocol::kCompanionInputKindNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionPointerButton>
    : EnumJsonCodec<tandrel::protocol::CompanionPointerButton,
                    tandrel::protocol::kCompanionPointerButtonNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionInputEvent> {
  static protocol::CompanionInputEvent read(const Json& value);
  static Json write(const protocol::CompanionInputEvent& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionCommandAcknowledgement> {
  static protocol::CompanionCommandAcknowledgement read(const Json& value);
  static Json write(const protocol::CompanionCommandAcknowledgement& value);
};
