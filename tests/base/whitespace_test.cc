/*
 * Checks that Unicode white space and line breaks are trimmed from both ends of UTF-8 text and
 * kept inside it. Malformed bytes are not taken for white space: trimming stops at them and they
 * stay.
 */
#include "base/whitespace.h"

#include <gtest/gtest.h>

namespace tandrel::base {
namespace {

// The malformed rows would be cut by a careless decoder: \xc0\xa0 would decode to U+0020 and
// \xe0\x80\x8a to U+000A, both overlong forms, and \xe3\x80 is the beginning of the ideographic
// space U+3000.
TEST(TrimmedWhitespaceAndNewlines, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"nothing to trim", "Anna", "Anna"},
      {"ASCII spaces and controls", " \t\n\r\v\fAnna \r\n", "Anna"},
      {"inner space kept", "  Anna  Mac  ", "Anna  Mac"},
      {"no-break and ideographic spaces", "\u00a0\u3000Anna\u2003", "Anna"},
      {"line and paragraph separators", "\u2028Anna\u2029\u0085", "Anna"},
      {"narrow no-break space", "\u202fAnna\u205f", "Anna"},
      {"only white space", " \n\u00a0\t", ""},
      {"empty", "", ""},
      {"zero-width space is not white space", "\u200bAnna", "\u200bAnna"},
      {"letters with multibyte edges", "éAnnaé", "éAnnaé"},
      {"invalid UTF-8 at the end kept", " Anna\xff ", "Anna\xff"},
      {"truncated sequence at the start kept", "\xe3\x80 Anna", "\xe3\x80 Anna"},
      {"overlong space at the start kept", "\xc0\xa0" "Anna", "\xc0\xa0" "Anna"},
      {"overlong line break at the end kept", "Anna\xe0\x80\x8a", "Anna\xe0\x80\x8a"},
      {"five-byte lead kept", "\xf8\x80\x80\xa0" "Anna", "\xf8\x80\x80\xa0" "Anna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimmedWhitespaceAndNewlines(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace tandrel::base
