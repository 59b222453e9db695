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

}  // namespace
}  // namespace tandrel::base
