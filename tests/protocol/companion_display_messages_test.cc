/*
 * Checks the JSON form of the messages that ask for, list and select displays. Each record is
 * compared with its exact text in both directions, then single fields are edited to find out which
 * values the decoder takes. Optional fields are left out when unset and read null as unset, while
 * required ones fail the whole record. Numbers get the most attention: 32-bit display IDs, signed
 * sizes and fractional origins that must be finite.
 */
#include "protocol/companion_display_messages.h"

#include <gtest/gtest.h>

#include <limits>

#include "payload_record_checks.h"
#include "python_canonical_checks.h"

namespace tandrel::protocol {
namespace {

using payload_checks::PayloadEdit;
using payload_checks::expectEdits;
using payload_checks::expectRoundTrip;
using payload_checks::payload;
using payload_checks::testRequestID;

TEST(CompanionDisplayCatalogRequest, MissingOrNullFocusedWindowOnlyAsksForEverything) {
  expectRoundTrip(CompanionDisplayCatalogRequest{testRequestID(), std::nullopt}, payload(R"({"requestID":$ID})"));
  expectRoundTrip(CompanionDisplayCatalogRequest{testRequestID(), true},
                  payload(R"({"focusedWindowOnly":true,"requestID":$ID})"));
  auto fromNull =
      payload_checks::decodes<CompanionDisplayCatalogRequest>(payload(R"({"focusedWindowOnly":null,"requestID":$ID})"));
  ASSERT_TRUE(fromNull.hasValue());
  EXPECT_FALSE(fromNull->focusedWindowOnly.has_value());
  // A number is not taken for a boolean, so 1 fails and is not read as true.
  EXPECT_FALSE(payload_checks::decodes<CompanionDisplayCatalogRequest>(payload(R"({"focusedWindowOnly":1,"requestID":$ID})"))
                   .hasValue());
  EXPECT_FALSE(payload_checks::decodes<CompanionDisplayCatalogRequest>(R"({"focusedWindowOnly":true})").hasValue());
}

TEST(CompanionDisplayCatalog, EmptyCatalogKeepsDisplaysArray) {
  // The array is written even when empty, while the two unset optionals leave no key behind. A
  // catalog without the array does not decode, as the next check shows.
  expectRoundTrip(CompanionDisplayCatalog{testRequestID(), {}, std::nullopt, std::nullopt},
                  payload(R"({"displays":[],"requestID":$ID})"));
  EXPECT_FALSE(payload_checks::decodes<CompanionDisplayCatalog>(payload(R"({"requestID":$ID})")).hasValue());
}

TEST(CompanionDisplayCatalog, FullCatalog) {
  // 4294967295 is the largest 32-bit unsigned ID. The fractions used here, such as 0.125 and
  // -2560.5, are exact in binary, so their text comes back unchanged.
  CompanionDisplayCatalog catalog{
      .requestID = testRequestID(),
      .displays = {{1, "Built-in Retina Display", 1512, 982, true, 0.5, -0.25},
                   {4294967295u, "Écran/2", 2560, 1440, false, -2560.5, 120.75}},
      .selectedDisplayID = 4294967295u,
      .focusedWindow = CompanionFocusedWindow{0.125, 0.25, 0.5, 0.75},
  };
  // The expected text has its keys in alphabetical order at each level, whatever the order of the
  // struct members.
  expectRoundTrip(catalog, payload(
      R"({"displays":[{"height":982,"id":1,"isMain":true,"name":"Built-in Retina Display","originX":0.5,)"
      R"("originY":-0.25,"width":1512},{"height":1440,"id":4294967295,"isMain":false,"name":"Écran/2",)"
      R"("originX":-2560.5,"originY":120.75,"width":2560}],)"
      R"("focusedWindow":{"height":0.75,"width":0.5,"x":0.125,"y":0.25},"requestID":$ID,)"
      R"("selectedDisplayID":4294967295})"));
}

TEST(CompanionDisplayDescriptor, StrictFields) {
  // The ID must fit 32 unsigned bits: 4294967295 reads, and one more is refused, not wrapped to 0.
  // Width is a signed whole number without a range check, so -5 reads but 1512.5 does not. Origins
  // are fractional and also take a whole number such as -1440.
  const PayloadEdit edits[] = {
      {"id max", "/id", base::Json(4294967295u), true},
      {"id over u32", "/id", base::Json(4294967296ull), false},
      {"id negative", "/id", base::Json(-1), false},
      {"id fraction", "/id", base::Json(1.5), false},
      {"id missing", "/id", std::nullopt, false},
      {"name missing", "/name", std::nullopt, false},
      {"name a number", "/name", base::Json(7), false},
      {"width negative reads", "/width", base::Json(-5), true},
      {"width fraction", "/width", base::Json(1512.5), false},
      {"isMain as text", "/isMain", base::Json("true"), false},
      {"isMain null", "/isMain", base::Json(nullptr), false},
      {"origin integer", "/originX", base::Json(-1440), true},
      {"origin text", "/originY", base::Json("0"), false},
      {"origin missing", "/originY", std::nullopt, false},
      {"unknown key", "/scale", base::Json(2), true},
  };
  expectEdits<CompanionDisplayDescriptor>(
      R"({"height":982,"id":1,"isMain":true,"name":"Main","originX":0,"originY":0,"width":1512})", edits);
}

TEST(CompanionDisplayCatalog, StrictNestedFields) {
  const std::string valid = payload(
      R"({"displays":[{"height":1,"id":1,"isMain":true,"name":"A","originX":0,"originY":0,"width":1}],)"
      R"("focusedWindow":{"height":1,"width":1,"x":0,"y":0},"requestID":$ID,"selectedDisplayID":1})");
  // One bad display fails the whole catalog; it is not skipped. The focused window may be null as
  // a whole, but once present it needs its fields.
  const PayloadEdit edits[] = {
      {"bad display element", "/displays/0/id", base::Json(-1), false},
      {"display not an object", "/displays/0", base::Json(1), false},
      {"selected display over u32", "/selectedDisplayID", base::Json(4294967296ull), false},
      {"selected display null", "/selectedDisplayID", base::Json(nullptr), true},
      {"focused window null", "/focusedWindow", base::Json(nullptr), true},
      {"focused window without x", "/focusedWindow/x", std::nullopt, false},
      {"focused window height text", "/focusedWindow/height", base::Json("1"), false},
  };
  expectEdits<CompanionDisplayCatalog>(valid, edits);
}

TEST(CompanionDisplayCatalog, NonFiniteFractionIsNotWrittenAsNull) {
  // JSON has no NaN or infinity, and nlohmann writes them as null. The reader would take such a
  // null for a missing value, so the encoder must fail instead.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    // The bad value is the window's width, nested one level down, so the check has to reach inside
    // optional members. Below it is originX of a display.
    CompanionDisplayCatalog catalog{testRequestID(), {}, 1u, CompanionFocusedWindow{0, 0, bad, 1}};
    EXPECT_FALSE(base::encodeJson(catalog).hasValue());
    CompanionDisplayDescriptor display{1, "A", 1, 1, true, bad, 0};
    EXPECT_FALSE(base::encodeJson(display).hasValue());
  }
}

TEST(CompanionDisplaySelection, RoundTripAndRange) {
  expectRoundTrip(CompanionDisplaySelection{testRequestID(), 69733382u},
                  payload(R"({"displayID":69733382,"requestID":$ID})"));
  // A float with no fraction counts as a whole number, so 2.0 reads as display 2.
  const PayloadEdit edits[] = {
      {"missing", "/displayID", std::nullopt, false},
      {"over u32", "/displayID", base::Json(4294967296ull), false},
      {"whole float", "/displayID", base::Json(2.0), true},
      {"text", "/displayID", base::Json("2"), false},
  };
  expectEdits<CompanionDisplaySelection>(payload(R"({"displayID":2,"requestID":$ID})"), edits);
}

TEST(CompanionDisplayCatalog, EncodingMatchesPythonCanonicalJson) {
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  // Values at the edges of what a writer must get right: quotes, a backslash, a tab, a control
  // character, the limits of a signed 64-bit integer, exponents, negative zero and the smallest
  // positive double. The lowest integer is written as a subtraction because 9223372036854775808
  // does not fit a signed 64-bit literal. A selected ID of 0 is a set value, unlike an empty
  // optional.
  CompanionDisplayCatalog catalog{
      .requestID = testRequestID(),
      .displays = {{4294967295u, "Écran \"A\"/\\ \t\x01 \u2028 😀", 9223372036854775807, -9223372036854775807 - 1,
                    true, 0.1, -2560.5},
                   {2, "B", 1, 1, false, 1e21, 1e-7}},
      .selectedDisplayID = 0u,
      .focusedWindow = CompanionFocusedWindow{1.0 / 3.0, -0.0, 123456789.125, 5e-324},
  };
  // Here focusedWindowOnly is false and not unset, a third form next to the two in the first test.
  payload_checks::expectPythonCanonical(catalog, CompanionDisplayCatalogRequest{testRequestID(), false},
                                        CompanionDisplaySelection{testRequestID(), 7});
}

}  // namespace
}  // namespace tandrel::protocol
