#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tandrel::protocol {

// Why a unit or secure frame was refused. Both channels and the
// authentication report errorDescription() as their failure text.
struct CompanionSecureProtocolError {
  enum class Kind : std::uint8_t {
    invalidFrameVersion,
    invalidFrameFlags,
    unexpectedSequence,
    invalidMessage,
    frameTooLarge,
    invalidFrameLength,
    authenticationFailed,
  };

  static CompanionSecureProtocolError invalidFrameVersion(std::uint8_t version) {
    CompanionSecureProtocolError error = of(Kind::invalidFrameVersion);
    error.byte = version;
    return error;
  }
  static CompanionSecureProtocolError invalidFrameFlags(std::uint8_t flags) {
    CompanionSecureProtocolError error = of(Kind::invalidFrameFlags);
    error.byte = flags;
    return error;
  }
  static CompanionSecureProtocolError unexpectedSequence(std::uint64_t expected, std::uint64_t actual) {
    CompanionSecureProtocolError error = of(Kind::unexpectedSequence);
    error.expected = expected;
    error.actual = actual;
    return error;
  }
  static CompanionSecureProtocolError invalidMessage(std::string part) {
    CompanionSecureProtocolError error = of(Kind::invalidMessage);
    error.part = std::move(part);
    return error;
  }
  static CompanionSecureProtocolError frameTooLarge() { return of(Kind::frameTooLarge); }
  static CompanionSecureProtocolError invalidFrameLength() { return of(Kind::invalidFrameLength); }
  static CompanionSecureProtocolError authenticationFailed() { return of(Kind::authenticationFailed); }

  // The fixed English text, numbers in decimal.
  std::string errorDescription() const;

  bool operator==(const CompanionSecureProtocolError&) const = default;

  Kind kind = Kind::authenticationFailed;
  std::uint8_t byte = 0;       // invalidFrameVersion: the version; invalidFrameFlags: the flags
  std::uint64_t expected = 0;  // unexpectedSequence
  std::uint64_t actual = 0;    // unexpectedSequence
  std::string part;            // invalidMessage: the bad part ("magic", ...)

 private:
  static CompanionSecureProtocolError of(Kind kind) {
    CompanionSecureProtocolError error;
    error.kind = kind;
    return error;
  }
};

}  // namespace tandrel::protocol
