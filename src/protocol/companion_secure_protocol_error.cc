/*
 * Turns a refusal into its fixed English text, reading just the fields that the matching factory
 * in the header filled in.
 */
#include "protocol/companion_secure_protocol_error.h"

namespace tandrel::protocol {

std::string CompanionSecureProtocolError::errorDescription() const {
  switch (kind) {
    case Kind::invalidFrameVersion:
      // The conversion widens the byte to an integer, so version 3 prints as "3" and not as a
      // character.
      return "Unsupported Companion frame version: " + std::to_string(byte) + ".";
    case Kind::invalidFrameFlags:
      return "Invalid Companion frame flags: " + std::to_string(byte) + ".";
    // The received number comes first, the reverse of the factory's argument order:
    // unexpectedSequence(5, 7) reads "Out-of-sequence frame (7, expected 5)."
    case Kind::unexpectedSequence:
      return "Out-of-sequence frame (" + std::to_string(actual) + ", expected " +
             std::to_string(expected) + ").";
    case Kind::invalidMessage:
      return "Invalid Companion message: " + part + ".";
    case Kind::frameTooLarge:
      return "The Companion frame exceeds the allowed limit.";
    case Kind::invalidFrameLength:
      return "The Companion frame length is invalid.";
    case Kind::authenticationFailed:
      return "Companion authentication failed.";
  }
  return "Companion authentication failed.";  // unreachable: every kind is handled above
}

}  // namespace tandrel::protocol
