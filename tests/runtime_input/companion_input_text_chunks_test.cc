/*
 * Checks how UTF-8 text is cut into pieces measured in UTF-16 units, with ICU behind the text
 * interface. A table pairs each input and limit with its exact chunks, and a second check holds
 * every chunk to the limit.
 */
#include "runtime/companion_input_text_chunks.h"

#include <gtest/gtest.h>

#include "platform/icu/icu_unicode_text.h"

namespace tandrel::runtime {
namespace {

TEST(Utf16Chunks, KeepCharactersWholeAndSplitOnlyOverlongOnesBetweenScalars) {
  const auto text = platform::makeIcuUnicodeText();
  const std::string emoji = "\U0001F600";  // two units
  const std::string combining = "e\u0301";  // one character of two scalars
  std::string longGrapheme = "a";
  // U+0301 is two UTF-8 bytes but one UTF-16 unit, so the first 20 units are 1 + 19 * 2 = 39
  // bytes. The "z" below does not join the 10 units left over.
  for (int i = 0; i < 29; ++i) longGrapheme += "\u0301";  // 30 units, one character
  const struct {
    const char* name;
    std::string input;
    std::size_t limit;
    std::vector<std::string> chunks;
  } cases[] = {
      {"45 letters", std::string(45, 'a'), 20, {std::string(20, 'a'), std::string(20, 'a'), std::string(5, 'a')}},
      {"exactly 20", std::string(20, 'b'), 20, {std::string(20, 'b')}},
      {"a surrogate pair that would straddle the limit moves on", std::string(19, 'c') + emoji, 20,
       {std::string(19, 'c'), emoji}},
      {"a combining sequence stays whole", std::string(19, 'd') + combining, 20, {std::string(19, 'd'), combining}},
      {"a 30-unit character is split by scalars", longGrapheme + "z", 20,
       {longGrapheme.substr(0, 1 + 19 * 2), longGrapheme.substr(1 + 19 * 2), "z"}},
      {"emoji only", emoji + emoji + emoji, 4, {emoji + emoji, emoji}},
      {"a limit below 2 counts as 2", emoji + "x", 1, {emoji, "x"}},
      {"empty", "", 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = utf16Chunks(c.input, c.limit, *text);
    EXPECT_EQ(chunks, c.chunks);
    // The floor is 2 because a surrogate pair cannot be halved.
    for (const auto& chunk : chunks) EXPECT_LE(utf16Length(chunk), std::max<std::size_t>(c.limit, 2));
  }
}

TEST(Utf16Length, CountsSurrogatePairsAsTwo) {
  // 1 + 1 + 1 + 2 units, though the same text is 10 bytes of UTF-8.
  EXPECT_EQ(utf16Length("a\u00e9\u4e2d\U0001F600"), 5u);
}

}  // namespace
}  // namespace tandrel::runtime
