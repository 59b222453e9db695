// Arbitrary received bytes through the unit splitter and every unit through
// open. The same bodies are also sealed under the fixed key as plaintexts, so
// the message and binary video decoders behind the tag see fuzzed input too.
// Opening in place must agree with open: the same message or the same error.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/companion_length_prefixed_frame_decoder.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"

namespace {

using tandrel::base::ByteView;
using tandrel::protocol::CompanionLengthPrefixedFrameDecoder;
using Codec = tandrel::protocol::CompanionSecureFrameCodec;

constexpr std::uint64_t kSequence = 0;

const std::array<std::uint8_t, 32>& fixedKey() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
  }();
  return key;
}

Codec::Result<tandrel::protocol::CompanionSecureMessage> openBoth(ByteView body) {
  auto opened = Codec::open(body, fixedKey(), kSequence);
  auto inPlace = Codec::openInPlace(tandrel::base::Bytes(body.begin(), body.end()), fixedKey(), kSequence);
  if (opened.hasValue() != inPlace.hasValue()) std::abort();
  if (opened ? !(*opened == *inPlace) : !(opened.error() == inPlace.error())) std::abort();
  return opened;
}

void openSealed(ByteView body) {
  if (body.empty()) return;
  // The first byte picks the flags, the rest is the plaintext.
  const std::uint8_t flags = (body[0] & 1) ? Codec::kBinaryVideoFrameFlags : Codec::kJsonMessageFlags;
  const ByteView plaintext = body.subspan(1);
  auto unit = Codec::sealUnit(fixedKey(), kSequence, flags, plaintext);
  if (!unit) return;
  auto opened = openBoth(ByteView(*unit).subspan(Codec::kLengthPrefixSize));
  if (flags == Codec::kBinaryVideoFrameFlags && opened) {
    // The binary form is canonical: what decodes re-encodes to the same bytes.
    const auto* frame = opened->videoFramePayload();
    if (!frame) std::abort();
    auto again = Codec::encodeBinaryVideoFrame(*frame);
    if (!std::equal(again.begin(), again.end(), plaintext.begin(), plaintext.end())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where to split the rest into two receives.
  const ByteView input(data + 1, size - 1);
  const std::size_t split = data[0] % size;
  CompanionLengthPrefixedFrameDecoder decoder;
  for (ByteView receive : {input.first(split), input.subspan(split)}) {
    auto bodies = decoder.append(receive);
    if (!bodies) {
      if (!decoder.bufferedData().empty()) std::abort();
      return 0;
    }
    for (const auto& body : *bodies) {
      (void)openBoth(body);
      openSealed(body);
    }
  }
  return 0;
}
