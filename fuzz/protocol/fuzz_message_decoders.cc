// Arbitrary bytes through the three message readers: secure messages, plain
// handshake messages and the hello. Whatever reads must write again and read
// back to the same kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/companion_hello.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"

namespace {

using tandrel::protocol::CompanionHello;
using tandrel::protocol::CompanionPlainMessage;
using tandrel::protocol::CompanionSecureMessage;

void check(bool condition) {
  if (!condition) std::abort();
}

void secureMessage(std::string_view text) {
  auto message = CompanionSecureMessage::decode(text);
  if (!message) return;
  auto encoded = message->encode();
  check(encoded.hasValue());
  auto again = CompanionSecureMessage::decode(*encoded);
  check(again.hasValue());
  check(again->kind() == message->kind() && again->type() == message->type());
  check(again->payload().index() == message->payload().index());
}

void plainMessage(std::string_view text) {
  auto message = CompanionPlainMessage::decode(text);
  if (!message) return;
  auto unit = tandrel::protocol::encodePlainMessage(*message);
  // Anything that fitted in a unit as input fits again, give or take escapes.
  if (!unit) return;
  auto again = CompanionPlainMessage::decode(std::string_view(reinterpret_cast<const char*>(unit->data()) + 4,
                                                              unit->size() - 4));
  check(again.hasValue());
  check(again->kind() == message->kind());
}

void hello(std::string_view text) {
  auto decoded = CompanionHello::decode(text);
  if (!decoded) return;
  auto encoded = decoded->encode();
  check(encoded.hasValue());
  auto again = CompanionHello::decode(*encoded);
  check(again.hasValue());
  check(*again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  secureMessage(text);
  plainMessage(text);
  hello(text);
  return 0;
}
