/*
 * Checks printable, which turns any bytes into printable ASCII: control characters, the backslash
 * and bytes above ASCII become \x with two hex digits, and text longer than the limit is cut and
 * ends in "...".
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::base {
namespace {

// The limit counts bytes of the input, not of the output: "ab\n" with limit 3 is whole, although
// it prints as six characters.
TEST(Printable, EscapesAndCutsOnlyWhatItMust) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string printed;
  } cases[] = {
      {"plain text", "Client message is not allowed.", 256, "Client message is not allowed."},
      {"empty", "", 256, ""},
      {"exactly the limit is not cut", std::string(256, 'a'), 256, std::string(256, 'a')},
      {"one over the limit is cut", std::string(257, 'a'), 256, std::string(256, 'a') + "..."},
      {"short limit, same length", "abc", 3, "abc"},
      {"short limit, longer text", "abcd", 3, "abc..."},
      {"control characters and backslash", "a\nb\\c\x7f", 256, "a\\x0ab\\x5cc\\x7f"},
      {"bytes above ASCII", "\xc3\xa9\xff", 256, "\\xc3\\xa9\\xff"},
      {"an escape that ends the text is not cut", "ab\n", 3, "ab\\x0a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text, c.limit), c.printed);
  }
}

}  // namespace
}  // namespace tandrel::base
