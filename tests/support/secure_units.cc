/*
 * Builds wire units for channel tests and turns sealed ones back into a readable line. The
 * builders record a test failure when encoding fails and return empty bytes, so the test goes on
 * without reading a missing value.
 */
#include "support/secure_units.h"

#include <gtest/gtest.h>

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::testing {

using protocol::CompanionSecureFrameCodec;

base::crypto::Key32 channelTestKey() {
  base::crypto::Key32 key{};
  // The bytes count up from 0xA0, so a 32-byte key ends in 0xBF.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

base::Bytes plainUnit(const protocol::CompanionPlainMessage& message) {
  auto unit = protocol::encodePlainMessage(message);
  EXPECT_TRUE(unit.hasValue());
  return unit ? *unit : base::Bytes{};
}

base::Bytes rawUnit(const base::Bytes& body) {
  auto unit = CompanionSecureFrameCodec::lengthPrefixed(body);
  EXPECT_TRUE(unit.hasValue());
  return unit ? *unit : base::Bytes{};
}

base::Bytes secureUnit(const protocol::CompanionSecureMessage& message, std::uint64_t sequence,
                       const base::crypto::Key32& key) {
  auto json = message.encode();
  EXPECT_TRUE(json.hasValue());
  // Without JSON there is nothing to seal; the failure is already recorded above.
  if (!json) return {};
  auto unit =
      CompanionSecureFrameCodec::sealUnit(key, sequence, CompanionSecureFrameCodec::kJsonMessageFlags, base::asBytes(*json));
  EXPECT_TRUE(unit.hasValue());
  return unit ? *unit : base::Bytes{};
}

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string describeSealedUnit(const base::Bytes& unit, std::uint64_t expectedSequence,
                               const base::crypto::Key32& key) {
  // Ensures that the subtraction below cannot wrap and that the prefix and header are there to
  // read.
  if (unit.size() < CompanionSecureFrameCodec::kLengthPrefixSize + CompanionSecureFrameCodec::kHeaderSize) {
    return "short unit";
  }
  base::ByteView body(unit.data() + CompanionSecureFrameCodec::kLengthPrefixSize,
                      unit.size() - CompanionSecureFrameCodec::kLengthPrefixSize);
  // The prefix counts the body alone, not its own bytes.
  if (CompanionSecureFrameCodec::readUInt32(unit) != body.size()) return "bad length prefix";
  auto message = CompanionSecureFrameCodec::open(body, key, expectedSequence);
  if (!message) return "open error: " + message.error().errorDescription();
  // The number printed first is the one the caller expected. With sequence 7, flags 0x01 and a
  // ping, the line is "7 1 ping".
  return std::to_string(expectedSequence) + " " + std::to_string(body[3]) + " " + std::string(message->type());
}

}  // namespace tandrel::testing
