// The unit splitter on streams of large units arriving in many reads,
// expanded from a small input, so units of 64 KiB and more (the buffered
// body handed over whole) are reached without a large -max_len:
//
//   byte 0        bits 0-2: units - 1; bit 7: one more unit whose prefix is
//                 over the limit
//   3 bytes/unit  the body's length (little endian, up to 256 KiB); each
//                 body is a slice of a pattern of its own
//   2 bytes/read  the size of each read, 1 to 65,536 bytes; what is left
//                 after the last one arrives in one read
//
// Checked: the bodies come out whole, in order, each exactly once; nothing
// is buffered once every unit is in; the unit over the limit fails as soon
// as its prefix is in, with nothing buffered and nothing after it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/companion_length_prefixed_frame_decoder.h"
#include "protocol/companion_secure_frame_codec.h"

namespace {

using tandrel::base::Bytes;
using tandrel::base::ByteView;
using Codec = tandrel::protocol::CompanionSecureFrameCodec;

constexpr std::size_t kMaximumBodyLength = 262'144;

void check(bool condition) {
  if (!condition) std::abort();
}

// Bodies are slices of one pattern: unit n starts n * 29 bytes in.
const Bytes& pattern() {
  static const Bytes bytes = [] {
    Bytes out(kMaximumBodyLength + 8 * 29);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return out;
  }();
  return bytes;
}

void appendPrefix(Bytes& stream, std::uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(length >> shift));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t unitCount = (data[0] & 7) + 1;
  const bool oversized = data[0] & 0x80;
  std::size_t cursor = 1;
  std::vector<Bytes> bodies;
  Bytes stream;
  for (std::size_t unit = 0; unit < unitCount && cursor + 3 <= size; ++unit, cursor += 3) {
    const std::size_t length =
        (data[cursor] | (data[cursor + 1] << 8) | (static_cast<std::size_t>(data[cursor + 2]) << 16)) %
        (kMaximumBodyLength + 1);
    const auto start = pattern().begin() + static_cast<std::ptrdiff_t>(unit * 29);
    Bytes body(start, start + static_cast<std::ptrdiff_t>(length));
    appendPrefix(stream, static_cast<std::uint32_t>(length));
    stream.insert(stream.end(), body.begin(), body.end());
    bodies.push_back(std::move(body));
  }
  const std::size_t oversizedAt = stream.size();  // where the bad prefix starts
  if (oversized) {
    appendPrefix(stream, static_cast<std::uint32_t>(Codec::kMaximumUnitLength + 1));
    stream.resize(stream.size() + 16, 0xEE);
  }

  tandrel::protocol::CompanionLengthPrefixedFrameDecoder decoder;
  std::size_t received = 0;
  std::size_t delivered = 0;
  bool failed = false;
  while (received < stream.size() && !failed) {
    std::size_t read = stream.size() - received;
    if (cursor + 2 <= size) {
      read = std::min<std::size_t>(read, (data[cursor] | (data[cursor + 1] << 8)) + 1);
      cursor += 2;
    }
    auto result = decoder.append(ByteView(stream).subspan(received, read));
    received += read;
    if (!result) {
      check(oversized && received >= oversizedAt + Codec::kLengthPrefixSize);
      check(decoder.bufferedData().empty());
      failed = true;
      break;
    }
    for (auto& body : *result) {
      check(delivered < bodies.size() && body == bodies[delivered]);
      ++delivered;
    }
    if (oversized) check(received < oversizedAt + Codec::kLengthPrefixSize);
  }
  if (oversized) {
    check(failed);
  } else {
    check(delivered == bodies.size() && decoder.bufferedData().empty());
  }
  return 0;
}
