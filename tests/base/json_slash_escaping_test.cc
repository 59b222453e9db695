/*
 * Checks that escapeSlashes writes each / as \/, which parses to the same value, and leaves
 * existing backslash escapes and text without slashes unchanged.
 */
#include "base/json_slash_escaping.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tandrel::base {
namespace {

TEST(JsonSlashEscaping, EscapesEverySlashAndReadsBackTheSameValue) {
  const std::string json = R"({"a/b":["c/","//",""],"d":"\\"})";
  const std::string escaped = escapeSlashes(json);
  EXPECT_EQ(escaped, R"({"a\/b":["c\/","\/\/",""],"d":"\\"})");
  EXPECT_EQ(*parseJson(escaped), *parseJson(json));
  EXPECT_EQ(escapeSlashes("{}"), "{}");
}

}  // namespace
}  // namespace tandrel::base
