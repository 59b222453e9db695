/*
 * Checks the JSON form of a clipboard command, which has a required request ID and an optional
 * text. Values are encoded and decoded again, single fields are edited to see what the decoder
 * accepts, and the encoder's output is compared with Python's.
 */
#include "protocol/companion_clipboard_command.h"

#include <gtest/gtest.h>

#include "protocol/payload_record_checks.h"

namespace tandrel::protocol {
namespace {

using base::Json;
using namespace payload_checks;

TEST(CompanionClipboardCommand, RoundTrips) {
  // The escaped bytes are the UTF-8 form of the clipboard emoji in the expected JSON. The slash is
  // written without a backslash.
  expectRoundTrip(CompanionClipboardCommand{.requestID = testRequestID(), .text = "a/b \xf0\x9f\x93\x8b"},
                  payload(R"({"requestID":$ID,"text":"a/b 📋"})"));
  // A Get carries no text.
  expectRoundTrip(CompanionClipboardCommand{.requestID = testRequestID()}, payload(R"({"requestID":$ID})"));
  // An Update of an empty clipboard still carries the key.
  expectRoundTrip(CompanionClipboardCommand{.requestID = testRequestID(), .text = ""},
                  payload(R"({"requestID":$ID,"text":""})"));
}

TEST(CompanionClipboardCommand, GetWithTextKeepsIt) {
  auto command = decodes<CompanionClipboardCommand>(payload(R"({"requestID":$ID,"text":"ignored"})"));
  ASSERT_TRUE(command.hasValue());
  EXPECT_EQ(command->text, "ignored");
}

TEST(CompanionClipboardCommand, StrictFields) {
  // Each edit gives a label, the path of the field, its new value and whether the result still
  // decodes. An empty optional removes the field, while Json(nullptr) sets it to null.
  const PayloadEdit edits[] = {
      {"text missing", "/text", std::nullopt, true},
      {"text null", "/text", Json(nullptr), true},
      {"text as number", "/text", Json(3), false},
      {"text as object", "/text", Json::object(), false},
      {"requestID missing", "/requestID", std::nullopt, false},
      {"requestID rawValue as number", "/requestID/rawValue", Json(1), false},
      {"extra key", "/uniformTypeIdentifier", Json("public.utf8-plain-text"), true},
  };
  expectEdits<CompanionClipboardCommand>(payload(R"({"requestID":$ID,"text":"x"})"), edits);
}

TEST(CompanionClipboardCommand, InvalidUtf8IsNotWritten) {
  // 0xC3 starts a two-byte sequence that never ends here. Encoding has to fail and not replace or
  // drop the byte.
  EXPECT_FALSE(base::encodeJson(CompanionClipboardCommand{.requestID = testRequestID(),
                                                          .text = std::string("ab\xc3")})
                   .hasValue());
}

TEST(CompanionClipboardCommand, WriterMatchesPython) {
  // Line breaks, U+2028 and characters outside the basic plane are where JSON writers tend to
  // differ in escaping.
  expectPythonWritesTheSame(
      CompanionClipboardCommand{.requestID = testRequestID(), .text = "line1\r\nline2\u2028 \xf0\x9f\x93\x8b"},
      CompanionClipboardCommand{.requestID = testRequestID(), .text = ""});
}

}  // namespace
}  // namespace tandrel::protocol
