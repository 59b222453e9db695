/*
 * Checks how file commands and their responses turn into JSON and back. The tests hand values and
 * texts to shared helpers: one compares a value with its exact text, another changes one field at
 * a time in a base text and checks whether the result still reads. Binary payloads travel as
 * padded Base64 in the standard alphabet, and the reader does not look inside the decoded bytes.
 */
#include "protocol/companion_file_command.h"

#include <gtest/gtest.h>

#include "protocol/payload_record_checks.h"

namespace tandrel::protocol {
namespace {

using base::Json;
using namespace payload_checks;

TEST(CompanionFileCommand, RoundTrips) {
  expectCaseNames<CompanionFileOperation>({{"prepare", CompanionFileOperation::prepare},
                                           {"sendChunk", CompanionFileOperation::sendChunk},
                                           {"receiveChunk", CompanionFileOperation::receiveChunk},
                                           {"complete", CompanionFileOperation::complete},
                                           {"suspend", CompanionFileOperation::suspend},
                                           {"cancel", CompanionFileOperation::cancel}});
  // The expected text has its keys in sorted order, not member order, and $ID stands for the test
  // request ID. The seven bytes of {"a":1} leave one byte after two groups of three, so the Base64
  // ends in "==".
  expectRoundTrip(CompanionFileCommand{.requestID = testRequestID(),
                                       .operation = CompanionFileOperation::receiveChunk,
                                       .payload = base::toBytes(R"({"a":1})")},
                  payload(R"({"operation":"receiveChunk","payload":"eyJhIjoxfQ==","requestID":$ID})"));
}

TEST(CompanionFileCommand, PayloadIsOpaqueBytes) {
  // Empty text reads as empty bytes; the file server fails it, not the reader.
  auto empty = decodes<CompanionFileCommand>(payload(R"({"requestID":$ID,"operation":"cancel","payload":""})"));
  ASSERT_TRUE(empty.hasValue());
  EXPECT_TRUE(empty->payload.empty());
  // Valid Base64 that is not JSON reads as sent.
  auto notJson = decodes<CompanionFileCommand>(payload(R"({"requestID":$ID,"operation":"prepare","payload":"//79"})"));
  ASSERT_TRUE(notJson.hasValue());
  // "//79" holds the 6-bit values 63, 63, 59 and 61, which join to ff fe fd. These bytes are not
  // valid UTF-8 either, so a reader that passed the payload through text would fail here.
  EXPECT_EQ(notJson->payload, (base::Bytes{0xff, 0xfe, 0xfd}));
  expectRoundTrip(CompanionFileCommand{.requestID = testRequestID(),
                                       .operation = CompanionFileOperation::sendChunk,
                                       .payload = {0xff, 0xfe, 0xfd}},
                  payload(R"({"operation":"sendChunk","payload":"//79","requestID":$ID})"));
}

TEST(CompanionFileCommand, StrictFields) {
  // A row gives a case name, a JSON pointer, the new value (std::nullopt removes the key) and
  // whether the text must still read. "__79" is "//79" in the URL-safe alphabet and "eyJhIjoxfQ"
  // merely lacks its padding, yet both are refused.
  const PayloadEdit edits[] = {
      {"payload missing", "/payload", std::nullopt, false},
      {"payload null", "/payload", Json(nullptr), false},
      {"payload not Base64", "/payload", Json("not base64!"), false},
      {"payload unpadded", "/payload", Json("eyJhIjoxfQ"), false},
      {"payload URL-safe alphabet", "/payload", Json("__79"), false},
      {"payload with newline", "/payload", Json("eyJh\nIjoxfQ=="), false},
      {"payload as raw JSON object", "/payload", Json::object({{"a", 1}}), false},
      {"payload as byte array", "/payload", Json::array({1, 2}), false},
      {"operation missing", "/operation", std::nullopt, false},
      {"operation capitalised", "/operation", Json("Prepare"), false},
      {"operation unknown", "/operation", Json("delete"), false},
      {"requestID missing", "/requestID", std::nullopt, false},
      {"extra key", "/transferID", Json("x"), true},
  };
  expectEdits<CompanionFileCommand>(
      payload(R"({"requestID":$ID,"operation":"complete","payload":"eyJhIjoxfQ=="})"), edits);
}

TEST(CompanionFileResponse, PayloadOnSuccessErrorOnFailure) {
  expectRoundTrip(CompanionFileResponse{.requestID = testRequestID(), .payload = base::toBytes("{}")},
                  payload(R"({"payload":"e30=","requestID":$ID})"));
  expectRoundTrip(CompanionFileResponse{.requestID = testRequestID(), .errorMessage = "Transfer not found"},
                  payload(R"({"errorMessage":"Transfer not found","requestID":$ID})"));
  // Present but empty bytes are written as an empty string, while an absent payload leaves the key
  // out. The two must stay distinct in both directions.
  expectRoundTrip(CompanionFileResponse{.requestID = testRequestID(), .payload = base::Bytes{}},
                  payload(R"({"payload":"","requestID":$ID})"));
}

TEST(CompanionFileResponse, StrictFields) {
  // A missing or null payload reads here because the field is optional, unlike in the command.
  // "e30" is "{}" without its padding: a value that is present must still be well formed.
  const PayloadEdit edits[] = {
      {"payload missing", "/payload", std::nullopt, true},
      {"payload null", "/payload", Json(nullptr), true},
      {"payload not Base64", "/payload", Json("e30"), false},
      {"errorMessage as number", "/errorMessage", Json(404), false},
      {"requestID missing", "/requestID", std::nullopt, false},
  };
  expectEdits<CompanionFileResponse>(payload(R"({"requestID":$ID,"payload":"e30=","errorMessage":"x"})"),
                                     edits);
}

TEST(CompanionFileCommand, WriterMatchesPython) {
  // These bytes encode to "+/+/AA==", so one value covers both non-alphanumeric Base64 characters
  // and the padding.
  expectPythonWritesTheSame(
      CompanionFileCommand{.requestID = testRequestID(),
                           .operation = CompanionFileOperation::sendChunk,
                           .payload = {0xfb, 0xff, 0xbf, 0x00}},
      CompanionFileResponse{.requestID = testRequestID(), .errorMessage = "No such transfer"});
}

}  // namespace
}  // namespace tandrel::protocol
