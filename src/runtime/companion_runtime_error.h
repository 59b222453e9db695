#pragma once

#include <cstdint>
#include <string>

namespace tandrel::runtime {

// The runtime's refusals of stream and display requests; the text becomes
// the acknowledgement's error message.
struct CompanionRuntimeError {
  enum class Kind : std::uint8_t { unknownDisplay, streamBusy, notStreamOwner, notAdaptiveStream };

  static CompanionRuntimeError unknownDisplay() { return {Kind::unknownDisplay}; }
  static CompanionRuntimeError streamBusy() { return {Kind::streamBusy}; }
  static CompanionRuntimeError notStreamOwner() { return {Kind::notStreamOwner}; }
  static CompanionRuntimeError notAdaptiveStream() { return {Kind::notAdaptiveStream}; }

  std::string errorDescription() const;

  Kind kind = Kind::unknownDisplay;

  bool operator==(const CompanionRuntimeError&) const = default;
};

}  // namespace tandrel::runtime
