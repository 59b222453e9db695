// Arbitrary bytes through the three message readers: secure messages, plain
// handshake messages and the hello. Whatever reads must write again and read
// back to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json_mutator.h"
#include "message_checks.h"
#include "protocol/companion_hello.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"

namespace {

using tandrel::fuzz::check;
using tandrel::protocol::CompanionHello;
using tandrel::protocol::CompanionPlainMessage;
using tandrel::protocol::CompanionSecureMessage;

void secureMessage(std::string_view text) {
  // Input the reader refuses is a normal outcome and ends here without a check; only an accepted
  // message must survive the round trip.
  if (auto message = CompanionSecureMessage::decode(text)) tandrel::fuzz::checkRoundTrip(*message);
}

void plainMessage(std::string_view text) {
  // The overload for plain messages gives up quietly when the message no longer fits in a unit,
  // and skips the unit's first four bytes before reading it back.
  if (auto message = CompanionPlainMessage::decode(text)) tandrel::fuzz::checkRoundTrip(*message);
}

void hello(std::string_view text) {
  auto decoded = CompanionHello::decode(text);
  if (!decoded) return;
  // Both results are checked before they are dereferenced, so a failed write or read aborts at its
  // own check rather than in the comparison.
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

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Every other mutation knows JSON.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                                unsigned int seed) {
  // The low bit chooses the mutator and the remaining bits seed it: 10 runs the JSON step with
  // seed 5, 11 goes to the byte-level one.
  if (seed % 2 == 0) {
    auto text = tandrel::fuzz::JsonMutator::instance().mutate(
        std::string_view(reinterpret_cast<const char*>(data), size), seed / 2);
    // The buffer holds only maxSize bytes, so a longer result is dropped and the untouched input
    // gets a byte-level mutation instead.
    if (text && text->size() <= maxSize) {
      std::memcpy(data, text->data(), text->size());
      return text->size();
    }
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
