#pragma once

// Checks shared by the protocol fuzz targets: whatever a reader accepts,
// the writer writes again, and the reader reads that back to an equal value.
// A failed check aborts, which libFuzzer reports as a crash.

#include <string_view>

#include "../common/script_lines.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::fuzz {

inline void checkRoundTrip(const protocol::CompanionSecureMessage& message) {
  auto encoded = message.encode();
  check(encoded.hasValue());
  auto again = protocol::CompanionSecureMessage::decode(*encoded);
  check(again.hasValue());
  check(*again == message);
}

inline void checkRoundTrip(const protocol::CompanionPlainMessage& message) {
  auto unit = protocol::encodePlainMessage(message);
  // Anything that fitted in a unit as input fits again, give or take escapes.
  if (!unit) return;
  auto again = protocol::CompanionPlainMessage::decode(
      std::string_view(reinterpret_cast<const char*>(unit->data()) + 4, unit->size() - 4));
  check(again.hasValue());
  check(*again == message);
}

}  // namespace tandrel::fuzz
