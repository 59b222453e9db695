#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::base {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectorsAndRefusesEverythingElse) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(asText(*decoded), plain);
  }
  for (const char* invalid : {"Zg=", "Zg", "Z===", "=Zg=", "Zm9v=Zm8", "Zm 9", "Zg==Zg==", "Zm8=Zm9v", "Zm9v\n",
                              "Zm-_", "===="}) {
    SCOPED_TRACE(invalid);
    EXPECT_FALSE(base64Decode(invalid));
  }
  Bytes bytes;
  for (int length = 0; length < 200; ++length) {
    SCOPED_TRACE(length);
    auto decoded = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 131 + 7));
  }
}

// Long inputs are encoded and decoded in blocks (24 bytes / 32 characters
// at a time where the processor has AVX2): every length around the block
// edges, and every byte value in every position, gives what a
// 6-bits-at-a-time encoder writes, and decodes back.
TEST(Base64Test, LongInputsEncodeAsSixBitsAtATime) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const Bytes& bytes) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const auto byte : bytes) {
      bits = bits << 8 | byte;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out.push_back(alphabet[bits >> count & 63]);
      }
    }
    if (count > 0) out.push_back(alphabet[bits << (6 - count) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  std::uint32_t state = 12345;
  for (std::size_t length = 0; length < 400; ++length) {
    Bytes bytes(length);
    for (auto& byte : bytes) {
      state = state * 1103515245 + 12345;
      byte = static_cast<std::uint8_t>(state >> 16);
    }
    ASSERT_EQ(base64Encode(bytes), reference(bytes)) << length;
    ASSERT_EQ(base64Decode(reference(bytes)), bytes) << length;
  }
  for (int value = 0; value < 256; ++value) {
    Bytes bytes(100, 0);
    for (std::size_t position = 0; position < bytes.size(); position += 7) bytes[position] = static_cast<std::uint8_t>(value);
    ASSERT_EQ(base64Encode(bytes), reference(bytes)) << value;
    ASSERT_EQ(base64Decode(reference(bytes)), bytes) << value;
  }
}

// Long texts go through the blocks of eight groups: a character outside
// the alphabet (padding included) is refused wherever it stands, in a block
// or in the groups after the last one.
TEST(Base64Test, RefusesAForeignCharacterAtEveryPositionOfALongText) {
  Bytes bytes(150);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string encoded = base64Encode(bytes);  // 200 characters, no padding
  ASSERT_EQ(base64Decode(encoded), bytes);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int byte = 0; byte < 256; ++byte) {
    if (alphabet.find(static_cast<char>(byte)) != std::string::npos) continue;
    for (std::size_t position = 0; position + 4 < encoded.size(); ++position) {
      std::string text = encoded;
      text[position] = static_cast<char>(byte);
      ASSERT_FALSE(base64Decode(text)) << byte << " at " << position;
    }
  }
}

}  // namespace
}  // namespace tandrel::base
