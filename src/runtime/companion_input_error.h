#pragma once

#include <cstdint>
#include <string>

namespace tandrel::runtime {

// Why the input executor refused or could not apply an event; the text
// becomes the acknowledgement's error message.
struct CompanionInputError {
  enum class Kind : std::uint8_t {
    invalidCoordinates,
    invalidButton,
    invalidScroll,
    invalidKey,
    invalidText,
    creationFailed,
    sessionClosed,
  };

  std::string errorDescription() const;

  Kind kind = Kind::creationFailed;
  bool operator==(const CompanionInputError&) const = default;
};

// The answer to every input event while input cannot be posted.
inline constexpr std::string_view kAccessibilityMissingText = "Accessibility permission is missing on the computer.";

}  // namespace tandrel::runtime
