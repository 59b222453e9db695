/*
 * Checks the JSON form of input events and of the acknowledgements that answer commands. An event
 * needs only a request ID and a kind; its other fields are optional, are kept whatever the kind,
 * and are left out of the text when absent. The tests cover exact texts, changes to single fields,
 * values the writer must refuse, and agreement with a Python writer on awkward strings.
 */
#include "protocol/companion_input_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "protocol/payload_record_checks.h"

namespace tandrel::protocol {
namespace {

using base::Json;
using namespace payload_checks;

// Sets every field, including ones a key event has no use for, so that a field dropped by the
// reader or writer shows up. 65535 is the largest key code accepted, and the modifiers add up to
// 131072 + 1048576 = 1179648. The strings hold UTF-8 bytes: c3 a9 is "é" and e2 82 ac is "€".
CompanionInputEvent fullEvent() {
  return {
      .requestID = testRequestID(),
      .kind = CompanionInputKind::key,
      .x = 100.5,
      .y = -20.0,
      .deltaX = 0.0,
      .deltaY = -3.25,
      .button = CompanionPointerButton::middle,
      .isDown = false,
      .keyCode = 65535,
      .modifiers = 0x20000 | 0x100000,
      .text = "h\xc3\xa9/\"llo\n",
      .character = "\xe2\x82\xac",
  };
}

TEST(CompanionInputEvent, RoundTripsEveryField) {
  // Whole floating-point numbers keep their ".0", so -20.0 is not shortened to -20. "é" and "€"
  // are written as they are and "/" is not escaped, while the quote and the newline are.
  expectRoundTrip(fullEvent(), payload(R"({"button":"middle","character":"€","deltaX":0.0,"deltaY":-3.25,)"
                                 R"("isDown":false,"keyCode":65535,"kind":"key","modifiers":1179648,)"
                                 R"("requestID":$ID,"text":"hé/\"llo\n","x":100.5,"y":-20.0})"));
}

TEST(CompanionInputEvent, TwoKeyEventWritesBackTwoKeys) {
  const auto text = payload(R"({"kind":"pointerMove","requestID":$ID})");
  auto event = decodes<CompanionInputEvent>(text);
  ASSERT_TRUE(event.hasValue()) << event.error().message;
  EXPECT_EQ(*event, (CompanionInputEvent{.requestID = testRequestID(),
                                         .kind = CompanionInputKind::pointerMove}));
  // Absent fields must not come back as null: the text written has to equal the two-key text that
  // was read.
  EXPECT_EQ(base::encodeJson(*event).value(), text);
}

TEST(CompanionInputEvent, KeepsFieldsTheKindDoesNotUse) {
  auto event = decodes<CompanionInputEvent>(
      payload(R"({"requestID":$ID,"kind":"pointerMove","x":1,"y":2,"text":"typed"})"));
  ASSERT_TRUE(event.hasValue()) << event.error().message;
  // The JSON integer 1 is accepted for a floating-point field and becomes 1.0.
  EXPECT_EQ(event->x, 1.0);
  EXPECT_EQ(event->text, "typed");
}

TEST(CompanionInputEvent, EnumerationsTravelAsCaseNames) {
  // These names are the wire format, so renaming an enumerator's text breaks peers that still send
  // or expect the old one.
  expectCaseNames<CompanionInputKind>({{"pointerMove", CompanionInputKind::pointerMove},
                                       {"pointerButton", CompanionInputKind::pointerButton},
                                       {"scroll", CompanionInputKind::scroll},
                                       {"key", CompanionInputKind::key},
                                       {"text", CompanionInputKind::text}});
  expectCaseNames<CompanionPointerButton>({{"left", CompanionPointerButton::left},
                                           {"right", CompanionPointerButton::right},
                                           {"middle", CompanionPointerButton::middle}});
}

TEST(CompanionInputEvent, StrictFields) {
  // Types are not coerced: 1 is no Boolean, true is no number and "12" is no key code. An integer
  // is still fine where a floating-point number is expected, as deltaY shows. Optional fields
  // accept null, but kind does not. The last modifiers row uses a floating-point literal because
  // 2^64, one above the accepted maximum, fits no 64-bit integer.
  const PayloadEdit edits[] = {
      {"kind missing", "/kind", std::nullopt, false},
      {"kind null", "/kind", Json(nullptr), false},
      {"kind capitalised", "/kind", Json("Scroll"), false},
      {"kind upper case", "/kind", Json("SCROLL"), false},
      {"kind empty", "/kind", Json(""), false},
      {"kind unknown", "/kind", Json("drag"), false},
      {"kind as number", "/kind", Json(2), false},
      {"requestID missing", "/requestID", std::nullopt, false},
      {"requestID without rawValue", "/requestID", Json::object(), false},
      {"requestID rawValue without hyphens", "/requestID/rawValue",
       Json("E621E1F8C36C495A93FC0C247A3E6E5F"), false},
      {"button capitalised", "/button", Json("Left"), false},
      {"button unknown", "/button", Json("back"), false},
      {"button null", "/button", Json(nullptr), true},
      {"keyCode u16 max", "/keyCode", Json(65535), true},
      {"keyCode beyond 16 bits", "/keyCode", Json(65536), false},
      {"keyCode negative", "/keyCode", Json(-1), false},
      {"keyCode fraction", "/keyCode", Json(12.5), false},
      {"keyCode as string", "/keyCode", Json("12"), false},
      {"modifiers u64 max", "/modifiers", Json(std::numeric_limits<std::uint64_t>::max()), true},
      {"modifiers negative", "/modifiers", Json(-1), false},
      {"modifiers beyond 64 bits", "/modifiers", Json(18446744073709551616.0), false},
      {"isDown as string", "/isDown", Json("true"), false},
      {"isDown as number", "/isDown", Json(1), false},
      {"x as string", "/x", Json("1.5"), false},
      {"x Boolean", "/x", Json(true), false},
      {"deltaY integer", "/deltaY", Json(-4), true},
      {"text as number", "/text", Json(5), false},
      {"character as array", "/character", Json::array({"a"}), false},
      {"text null", "/text", Json(nullptr), true},
      {"extra key", "/pressure", Json(0.5), true},
  };
  expectEdits<CompanionInputEvent>(
      payload(R"({"requestID":$ID,"kind":"scroll","x":1.5,"y":2,"deltaX":0,"deltaY":-1,)"
              R"("button":"left","isDown":true,"keyCode":0,"modifiers":0,"text":"a","character":"b"})"),
      edits);
}

TEST(CompanionInputEvent, RefusesToWriteWhatTheDeviceCannotRead) {
  // Bytes that are not UTF-8 and NaN have no JSON form, so writing must return an error rather
  // than replace the value or emit null.
  CompanionInputEvent badText{.requestID = testRequestID(), .kind = CompanionInputKind::text,
                              .text = std::string("\xff\xfe")};
  EXPECT_FALSE(base::encodeJson(badText).hasValue());
  CompanionInputEvent badNumber{.requestID = testRequestID(), .kind = CompanionInputKind::pointerMove,
                                .x = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(base::encodeJson(badNumber).hasValue());
}

TEST(CompanionCommandAcknowledgement, ErrorMessageOnlyOnFailure) {
  // Success is the absence of errorMessage, not a separate status field, so the text shrinks to
  // the request ID alone.
  expectRoundTrip(CompanionCommandAcknowledgement{.requestID = testRequestID()},
                  payload(R"({"requestID":$ID})"));
  expectRoundTrip(
      CompanionCommandAcknowledgement{.requestID = testRequestID(), .errorMessage = "Unknown display"},
      payload(R"({"errorMessage":"Unknown display","requestID":$ID})"));
  // An empty text is still a failure and must survive.
  expectRoundTrip(CompanionCommandAcknowledgement{.requestID = testRequestID(), .errorMessage = ""},
                  payload(R"({"errorMessage":"","requestID":$ID})"));
}

TEST(CompanionCommandAcknowledgement, StrictFields) {
  // A null errorMessage reads like a missing one. False is refused, so a peer cannot use it to
  // mean "no error".
  const PayloadEdit edits[] = {
      {"errorMessage null", "/errorMessage", Json(nullptr), true},
      {"errorMessage as number", "/errorMessage", Json(1), false},
      {"errorMessage as Boolean", "/errorMessage", Json(false), false},
      {"requestID missing", "/requestID", std::nullopt, false},
      {"requestID null", "/requestID", Json(nullptr), false},
      {"extra key", "/status", Json("ok"), true},
  };
  expectEdits<CompanionCommandAcknowledgement>(payload(R"({"requestID":$ID,"errorMessage":"x"})"),
                                               edits);
}

// The explicit length 8 takes in the literal's seven characters and its terminating NUL, so the
// text ends in U+0000. Without the length, the string would stop before that character and it
// would go untested.
TEST(CompanionInputMessages, WriterMatchesPython) {
  // Control characters, quotes, backslashes, "/" and non-BMP text in strings.
  CompanionInputEvent escapes{.requestID = testRequestID(),
                              .kind = CompanionInputKind::text,
                              .text = std::string("\x01\x1f\t\\\"/\x7f", 8),
                              .character = "\xf0\x9f\x98\x80"};
  // The full event adds numbers and Booleans to the comparison, so number formatting is checked
  // against Python as well as string escaping.
  expectPythonWritesTheSame(fullEvent(), escapes,
                            CompanionCommandAcknowledgement{.requestID = testRequestID(),
                                                            .errorMessage = "Caf\xc3\xa9 \"busy\""});
}

}  // namespace
}  // namespace tandrel::protocol
