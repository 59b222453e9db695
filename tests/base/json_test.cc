/*
 * Checks the JSON layer: typed reads and writes with readJson and writeJson, parsing under a
 * nesting limit, dumping, and the conversion of dates to and from seconds. Failures come back as
 * results without a value instead of exceptions. For long strings the expected values, texts and
 * error messages are those the JSON library itself gives for the same input, so any difference
 * between the two fails a test.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::base {
namespace {

// False both when the text does not parse and when the parsed value does not fit T. The
// instantiations share one signature, which lets a table hold them as plain function pointers.
template <class T>
bool reads(const std::string& text) {
  auto json = parseJson(text);
  return json && readJson<T>(*json).hasValue();
}

// Numbers are judged by value, not by spelling: 1.0 and 1e2 read as the integers 1 and 100, while
// 1.5 is refused. Two rows guard against rounding. 1.8446744073709552e19 is the double 2^64, one
// more than the largest u64, and -9223372036854775809 would become exactly -2^63, the smallest
// i64, if it were held as a double.
TEST(JsonCodecIntegers, RangesAreExact) {
  struct Case {
    const char* name;
    bool (*check)(const std::string&);
    std::string text;
    bool accepted;
  } cases[] = {
      {"u16 max", reads<std::uint16_t>, "65535", true},
      {"u16 over", reads<std::uint16_t>, "65536", false},
      {"u16 negative", reads<std::uint16_t>, "-1", false},
      {"u32 max", reads<std::uint32_t>, "4294967295", true},
      {"u32 over", reads<std::uint32_t>, "4294967296", false},
      {"i32 min", reads<std::int32_t>, "-2147483648", true},
      {"i32 under", reads<std::int32_t>, "-2147483649", false},
      {"u64 max", reads<std::uint64_t>, "18446744073709551615", true},
      {"u64 negative", reads<std::uint64_t>, "-1", false},
      {"i64 from u64 max", reads<std::int64_t>, "18446744073709551615", false},
      {"fraction", reads<std::int64_t>, "1.5", false},
      {"whole float", reads<std::int64_t>, "1.0", true},
      {"exponent", reads<std::uint16_t>, "1e2", true},
      {"Boolean", reads<std::uint16_t>, "true", false},
      {"string", reads<std::uint16_t>, "\"1\"", false},
      {"u64 as float 2^64", reads<std::uint64_t>, "1.8446744073709552e19", false},
      {"i64 min", reads<std::int64_t>, "-9223372036854775808", true},
      {"i64 one below min", reads<std::int64_t>, "-9223372036854775809", false},
      {"i32 min as float", reads<std::int32_t>, "-2147483648.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.text), c.accepted);
  }
}

// Base64 is read strictly: "AAEC" gives 0, 1, 2, while three characters without padding, data
// after padding and a space in the middle are refused.
TEST(JsonCodecBasics, BytesUuidAndStrings) {
  EXPECT_EQ(readJson<Bytes>(Json("AAEC")).value(), (Bytes{0, 1, 2}));
  EXPECT_EQ(readJson<Bytes>(Json("")).value(), Bytes{});
  EXPECT_FALSE(readJson<Bytes>(Json("AAE")).hasValue());
  EXPECT_FALSE(readJson<Bytes>(Json("AA==AA==")).hasValue());
  EXPECT_FALSE(readJson<Bytes>(Json("AA E")).hasValue());
  // Either letter case is read but capitals are written, so a UUID read from lowercase text does
  // not write back the same text. The hyphens are required.
  auto id = readJson<Uuid>(Json("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
  ASSERT_TRUE(id.hasValue());
  EXPECT_EQ(writeJson(*id).value(), Json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_FALSE(readJson<Uuid>(Json("e621e1f8c36c495a93fc0c247a3e6e5f")).hasValue());
  // The byte 0xFF cannot occur in UTF-8 and JSON has no NaN. The library would write NaN as null,
  // so it has to be refused before that.
  EXPECT_FALSE(writeJson(std::string("\xff")).hasValue());
  EXPECT_FALSE(writeJson(std::numeric_limits<double>::quiet_NaN()).hasValue());
}

TEST(JsonParse, DepthIsLimited) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parseJson(deep).hasValue());
  // With no second argument the default limit applies, and 100 levels must stay within it.
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parseJson(fine).hasValue());
}

// The limit counts arrays and objects, never brackets inside strings,
// whatever escapes stand before them.
TEST(JsonParse, DepthCountsOnlyStructure) {
  // Opens arrays at even levels and objects at odd ones, then closes them in reverse order:
  // nested(2, "1") gives [{"k":1}].
  const auto nested = [](int depth, const std::string& inner) {
    std::string text;
    for (int level = 0; level < depth; ++level) text += level % 2 ? "{\"k\":" : "[";
    text += inner;
    for (int level = depth - 1; level >= 0; --level) text += level % 2 ? "}" : "]";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The string rows made by nested already stand at depth 4, so a single bracket counted inside
  // the string would pass the limit. An escaped quotation mark must not end the string, whereas
  // after an escaped backslash the next quotation mark does end it.
  const Case cases[] = {
      {"exactly at the limit", nested(4, "1"), true},
      {"one over the limit", nested(5, "1"), false},
      {"brackets in a string", nested(4, "\"[[[{{{\""), true},
      {"an escaped quotation mark before brackets", nested(4, "\"\\\"[[[[\""), true},
      {"an escaped backslash ends the string", nested(4, "\"\\\\\""), true},
      {"brackets in a key", "{\"[[[[[\":1}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseJson(c.text, 4);
    EXPECT_EQ(parsed.hasValue(), c.reads) << c.text;
    if (!c.reads && !parsed) {
      EXPECT_EQ(parsed.error().message, "nesting deeper than 4");
    }
  }
}

// Long plain strings take a quicker way through the parser; every document
// still reads exactly as the parser alone reads it, and fails as it fails.
TEST(JsonParse, LongStringsReadAsTheyAre) {
  const std::string plain(70'000, 'Q');
  // The documents vary what surrounds the 70,000 plain bytes: several long strings at different
  // depths, blanks between tokens, a long key, and an escape or a two-byte character at the end of
  // the run.
  const std::string documents[] = {
      "{\"a\":\"" + plain + "\",\"b\":[\"" + plain + "x\",1,{\"c\":\"" + plain + "y\"}]}",
      " [ \"" + plain + "\" , \"" + plain + "\" ] ",
      "{\"" + plain + "\" : \"key is long\"}",
      "{\"escaped\":\"" + plain + "\\n\\u0041\"}",
      "{\"unicode\":\"" + plain + "\xc3\xa9\"}",
      "{\"lookalike\":\"\\u0001lifted-00-0\",\"long\":\"" + plain + "\"}",
  };
  for (const auto& text : documents) {
    // Shortened, or each failure would print the whole 70,000 bytes as its label.
    SCOPED_TRACE(text.substr(0, 40));
    auto ours = parseJson(text);
    ASSERT_TRUE(ours.hasValue()) << ours.error().message;
    EXPECT_EQ(*ours, Json::parse(text));
  }
  // In order: a trailing comma, a missing comma, a string that never ends, and a second value
  // after the first.
  const std::string broken[] = {
      "{\"a\":\"" + plain + "\",}",
      "{\"a\":\"" + plain + "\" \"b\"}",
      "[\"" + plain,
      "\"" + plain + "\"\"" + plain + "\"",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text.substr(0, 40));
    auto ours = parseJson(text);
    ASSERT_FALSE(ours.hasValue());
    try {
      const Json direct = Json::parse(text);
      ADD_FAILURE() << "the parser reads it: " << direct.type_name();
    } catch (const Json::exception& error) {
      // The library's messages tell where parsing stopped, so they match only if the error is
      // reported for the text as it was given.
      EXPECT_EQ(ours.error().message, error.what());
    }
  }
  // The brackets are balanced here, so depth alone is the reason to refuse the text, even with a
  // long string at its centre.
  std::string deep(600, '[');
  deep += "\"" + plain + "\"" + std::string(600, ']');
  EXPECT_FALSE(parseJson(deep).hasValue());
}

TEST(JsonDump, LongStringsWriteAsTheLibraryWritesThem) {
  const std::string plain(70'000, 'Q');
  const Json documents[] = {
      {{"a", plain}, {"b", Json::array({plain + "/x", 1, -2, 3.5, 1e300, true, nullptr, Json::object(), Json::array()})},
       {"c", {{"d", plain + "\"quoted\" \\ \n\x01\x7f\xc3\xa9"}}}, {std::string("k\x02/\xc3\xa9"), "short"}},
      Json::array({plain, plain}),
      Json(plain),
  };
  for (const auto& value : documents) {
    auto ours = dumpJson(value);
    ASSERT_TRUE(ours.hasValue()) << ours.error().message;
    // -1 asks for compact output, false leaves characters above ASCII unescaped, and strict makes
    // invalid UTF-8 throw instead of being replaced.
    EXPECT_EQ(*ours, value.dump(-1, ' ', false, Json::error_handler_t::strict));
  }
  // The bad byte follows 70,000 plain ones, in the second member, so neither the long run nor the
  // valid member before it may hide it.
  Json invalid = {{"a", plain}, {"b", plain + "\xff"}};
  auto refused = dumpJson(invalid);
  ASSERT_FALSE(refused.hasValue());
  try {
    const std::string direct = invalid.dump(-1, ' ', false, Json::error_handler_t::strict);
    ADD_FAILURE() << "the library writes it: " << direct.size();
  } catch (const Json::exception& error) {
    EXPECT_EQ(refused.error().message, error.what());
  }
}

TEST(JsonPlainText, EveryByteThatNeedsAnEscapeOrIsNotPrintableASCIIIsFound) {
  for (int byte = 0; byte < 256; ++byte) {
    // 0x20 is the first printable character and 0x7F the first value past the printable ones. The
    // quotation mark and the backslash are printable but need an escape.
    const bool plain = byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
    // Short texts, and texts with whole blocks of 64 before a tail.
    for (const std::size_t length : {std::size_t{19}, std::size_t{150}}) {
      // 150 bytes are two blocks of 64 and a tail of 22, while 19 bytes are a tail alone; the byte
      // is tried at each position of both.
      for (std::size_t position = 0; position < length; ++position) {
        std::string text(length, 'A');
        text[position] = static_cast<char>(byte);
        // Asserted, so that a fault stops at its first position instead of printing up to 43,264
        // failures.
        ASSERT_EQ(json_detail::isPlainJsonText(text), plain) << byte << " at " << position << " of " << length;
      }
    }
  }
  // With no byte to object to, empty text counts as plain.
  EXPECT_TRUE(json_detail::isPlainJsonText(""));
}

TEST(JsonDump, SortedCompactUnescapedSlashes) {
  Json value = {{"b", "a/b"}, {"a", 1}, {"c", "é"}};
  // Keys are written in sorted order, not in the order they were given, and é stays as its UTF-8
  // bytes.
  EXPECT_EQ(dumpJson(value).value(), "{\"a\":1,\"b\":\"a/b\",\"c\":\"é\"}");
}

}  // namespace
}  // namespace tandrel::base

namespace tandrel::base {
namespace {

// Converting a double beyond an integer's range is undefined behaviour in C++, so the value has to
// be clamped first. Only the sign is checked, which leaves the exact limits open.
TEST(DateConversion, OutOfRangeSecondsAreClampedNotOverflowed) {
  struct Case {
    const char* name;
    double seconds;
    bool positive;
  } cases[] = {{"huge", 1e300, true}, {"tiny", -1e300, false}, {"infinite", HUGE_VAL, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto date = dateFromSecondsSince2001(c.seconds);
    EXPECT_EQ(date.time_since_epoch().count() > 0, c.positive);
  }
  EXPECT_DOUBLE_EQ(secondsSince2001(dateFromSecondsSince2001(12.5)), 12.5);
  // This number of milliseconds is far below 2^53, so a double holds it exactly and the comparison
  // needs no tolerance.
  Date whole{std::chrono::milliseconds(1700000000123)};
  EXPECT_EQ(millisecondsSince1970(whole), 1700000000123.0);
}

}  // namespace
}  // namespace tandrel::base
