/*
 * Checks the JSON form of the messages for browsing remote folders and for requesting a manifest
 * of the files to transfer. The records are compared with exact text, edited field by field, and
 * finally checked against Python's output. A failure travels in the ordinary reply: the list stays
 * present but empty, and an error message is added. The decoder checks types and integer width but
 * not sensible ranges, so negative sizes and odd chunk sizes still read. Dates are written as
 * seconds counted from the start of 2001.
 */
#include "protocol/companion_file_browsing_messages.h"

#include <gtest/gtest.h>

#include <chrono>

#include "payload_record_checks.h"
#include "python_canonical_checks.h"

namespace tandrel::protocol {
namespace {

using payload_checks::PayloadEdit;
using payload_checks::expectEdits;
using payload_checks::expectRoundTrip;
using payload_checks::payload;
using payload_checks::testRequestID;

constexpr std::string_view kEntryIDText = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// The SHA-256 of zero bytes, which is the hash of any empty file.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

base::Uuid entryID() { return *base::Uuid::parse(kEntryIDText); }
// Date counts from 1970, and 978307200 seconds is 11323 days of 86400 seconds, which leads to
// midnight UTC on 1 January 2001.
base::Date date2001() { return base::Date(std::chrono::seconds(978307200)); }

// Replaces "$E" with the entry ID text, after the request ID substitution.
std::string withEntryID(std::string text) {
  text = payload(std::move(text));
  // Each search starts again from the beginning and ends when no marker is left. That is certain
  // to happen because the inserted ID contains no "$E" itself.
  for (auto at = text.find("$E"); at != std::string::npos; at = text.find("$E")) {
    text.replace(at, 2, kEntryIDText);
  }
  return text;
}

// An unset path leaves out the key, an empty one writes "", and null reads as unset. Code that
// treats the two as equal would lose the difference in the round trip.
TEST(CompanionFileBrowseRequest, AbsentAndEmptyPathStayDistinct) {
  expectRoundTrip(CompanionFileBrowseRequest{testRequestID(), std::nullopt}, payload(R"({"requestID":$ID})"));
  expectRoundTrip(CompanionFileBrowseRequest{testRequestID(), ""},
                  payload(R"({"relativePath":"","requestID":$ID})"));
  auto fromNull = payload_checks::decodes<CompanionFileBrowseRequest>(payload(R"({"relativePath":null,"requestID":$ID})"));
  ASSERT_TRUE(fromNull.hasValue());
  EXPECT_FALSE(fromNull->relativePath.has_value());

  // The listing echoes the request's form.
  expectRoundTrip(CompanionFileListing{testRequestID(), std::nullopt, {}, std::nullopt},
                  payload(R"({"entries":[],"requestID":$ID})"));
  expectRoundTrip(CompanionFileListing{testRequestID(), "", {}, std::nullopt},
                  payload(R"({"entries":[],"relativePath":"","requestID":$ID})"));
}

TEST(CompanionFileListing, EntriesWithSlashesAndNonAsciiNames) {
  // The file's date lies 1500 ms after the start of 2001 and so becomes 1.5. The folder has no
  // date, so its modifiedAt key is left out, while its byte count of 0 is still written.
  CompanionFileListing listing{
      .requestID = testRequestID(),
      .relativePath = "Photos/2024",
      .entries = {{entryID(), "Photos/2024/Été.png", "Été.png", CompanionRemoteFileKind::file, 1234,
                   date2001() + std::chrono::milliseconds(1500)},
                  {entryID(), "Photos/2024/Old", "Old", CompanionRemoteFileKind::directory, 0, std::nullopt}},
      .errorMessage = std::nullopt,
  };
  // The keys are sorted by name, so byteCount comes before id although the struct starts with the
  // ID. Accented letters are written as plain UTF-8, not as escapes.
  expectRoundTrip(listing, withEntryID(
      R"({"entries":[{"byteCount":1234,"id":"$E","kind":"file","modifiedAt":1.5,"name":"Été.png",)"
      R"("relativePath":"Photos/2024/Été.png"},{"byteCount":0,"id":"$E","kind":"directory","name":"Old",)"
      R"("relativePath":"Photos/2024/Old"}],"relativePath":"Photos/2024","requestID":$ID})"));
}

TEST(CompanionFileListing, FailedListingKeepsEmptyEntries) {
  expectRoundTrip(CompanionFileListing{testRequestID(), "Missing", {}, "The folder could not be read."},
                  payload(R"({"entries":[],"errorMessage":"The folder could not be read.",)"
                          R"("relativePath":"Missing","requestID":$ID})"));
  // Even when an error message is set, the entries must be an array. Only the message itself may
  // be null.
  const PayloadEdit edits[] = {
      {"entries missing", "/entries", std::nullopt, false},
      {"entries null", "/entries", base::Json(nullptr), false},
      {"entries an object", "/entries", base::Json::object(), false},
      {"error message a number", "/errorMessage", base::Json(1), false},
      {"error message null", "/errorMessage", base::Json(nullptr), true},
  };
  expectEdits<CompanionFileListing>(payload(R"({"entries":[],"errorMessage":"x","requestID":$ID})"), edits);
}

TEST(CompanionRemoteFileEntry, ModifiedAtIsSecondsSince2001) {
  CompanionRemoteFileEntry entry{entryID(), "a.txt", "a.txt", CompanionRemoteFileKind::file, 0, date2001()};
  auto json = base::writeJson(entry);
  ASSERT_TRUE(json.hasValue());
  // nlohmann writes 0.0; the device reads any JSON number, so compare by value.
  ASSERT_TRUE((*json)["modifiedAt"].is_number());
  EXPECT_EQ((*json)["modifiedAt"].get<double>(), 0.0);

  // The start of 1970 lies before the reference date, so the number is negative; the sign must
  // survive the conversion.
  entry.modifiedAt = base::Date(std::chrono::seconds(0));
  json = base::writeJson(entry);
  ASSERT_TRUE(json.hasValue());
  EXPECT_EQ((*json)["modifiedAt"].get<double>(), -978307200.0);

  // A whole number is accepted where a fraction is usual, and 0 is a real date here, not a missing
  // one.
  auto fromInteger = payload_checks::decodes<CompanionRemoteFileEntry>(withEntryID(
      R"({"byteCount":0,"id":"$E","kind":"file","modifiedAt":0,"name":"a","relativePath":"a"})"));
  ASSERT_TRUE(fromInteger.hasValue());
  EXPECT_EQ(fromInteger->modifiedAt, date2001());

  entry.modifiedAt = std::nullopt;
  json = base::writeJson(entry);
  ASSERT_TRUE(json.hasValue());
  // An unset date must leave the key out and not write null or 0, since 0 would read back as the
  // start of 2001.
  EXPECT_FALSE(json->contains("modifiedAt"));
}

// The names are exact in spelling and case; "folder" and "Directory" are refused in the test
// below.
TEST(CompanionRemoteFileKind, CaseNames) {
  payload_checks::expectCaseNames<CompanionRemoteFileKind>(
      {{"file", CompanionRemoteFileKind::file}, {"directory", CompanionRemoteFileKind::directory}});
}

TEST(CompanionRemoteFileEntry, StrictFields) {
  // The byte count is a signed 64-bit integer. 18446744073709551615 is above its maximum of
  // 9223372036854775807 and must fail, since wrapping would turn it into -1, a value that reads.
  // IDs are accepted in lower case but not without hyphens. Dates must be numbers, so ISO text is
  // refused.
  const PayloadEdit edits[] = {
      {"kind folder", "/kind", base::Json("folder"), false},
      {"kind capitalised", "/kind", base::Json("Directory"), false},
      {"kind directory", "/kind", base::Json("directory"), true},
      {"byte count fraction", "/byteCount", base::Json(1.5), false},
      {"byte count text", "/byteCount", base::Json("12"), false},
      {"byte count negative (ranges are the server's)", "/byteCount", base::Json(-1), true},
      {"byte count over int64", "/byteCount", base::Json(18446744073709551615ull), false},
      {"id lower case", "/id", base::Json("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), true},
      {"id without hyphens", "/id", base::Json("3F2504E04F8941D39A0C0305E82C3301"), false},
      {"date as text", "/modifiedAt", base::Json("2001-01-01T00:00:00Z"), false},
      {"date null", "/modifiedAt", base::Json(nullptr), true},
      {"name missing", "/name", std::nullopt, false},
      {"path missing", "/relativePath", std::nullopt, false},
      {"unknown key", "/hidden", base::Json(true), true},
  };
  expectEdits<CompanionRemoteFileEntry>(
      withEntryID(R"({"byteCount":5,"id":"$E","kind":"file","modifiedAt":12.25,"name":"a","relativePath":"a"})"),
      edits);
}

TEST(CompanionFileManifestRequest, RoundTripAndStrictFields) {
  // 4194304 is 4 times 1024 times 1024. The second round trip uses an empty path list and a chunk
  // size of 0, which this record carries without objection.
  expectRoundTrip(CompanionFileManifestRequest{testRequestID(), {"Docs", "Photos/a.png"}, 4194304},
                  payload(R"({"chunkByteCount":4194304,"relativePaths":["Docs","Photos/a.png"],"requestID":$ID})"));
  expectRoundTrip(CompanionFileManifestRequest{testRequestID(), {}, 0},
                  payload(R"({"chunkByteCount":0,"relativePaths":[],"requestID":$ID})"));
  // Each path must be text; a null element fails the request and is not dropped from the list. A
  // chunk size of 4194305 still decodes, so whoever handles the request has to check the range.
  const PayloadEdit edits[] = {
      {"paths missing", "/relativePaths", std::nullopt, false},
      {"path a number", "/relativePaths/0", base::Json(1), false},
      {"path null", "/relativePaths/0", base::Json(nullptr), false},
      {"chunk fraction", "/chunkByteCount", base::Json(1.5), false},
      {"chunk missing", "/chunkByteCount", std::nullopt, false},
      {"chunk out of the server's range still reads", "/chunkByteCount", base::Json(4194305), true},
  };
  expectEdits<CompanionFileManifestRequest>(
      payload(R"({"chunkByteCount":65536,"relativePaths":["a"],"requestID":$ID})"), edits);
}

TEST(CompanionFileManifestResponse, FoldersHaveNoHashAndEmptyFilesDo) {
  auto transferID = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
  // Both items have a byte count of 0, so the size cannot tell a folder from an empty file. The
  // kind does, and only the file carries a hash.
  CompanionFileManifestResponse response{
      .requestID = testRequestID(),
      .transferID = transferID,
      .items = {{entryID(), "Docs", CompanionRemoteFileKind::directory, 0, std::nullopt},
                {entryID(), "Docs/empty.txt", CompanionRemoteFileKind::file, 0, std::string(kEmptySha256)}},
      .chunkByteCount = 65536,
      .errorMessage = std::nullopt,
  };
  // Adjacent literals are joined first, and the std::string in the middle is what makes the +
  // operators valid. The hash is spliced in between the quotes that end one literal and start the
  // next.
  expectRoundTrip(response, withEntryID(
      R"({"chunkByteCount":65536,"items":[{"byteCount":0,"id":"$E","kind":"directory","relativePath":"Docs"},)"
      R"({"byteCount":0,"id":"$E","kind":"file","relativePath":"Docs/empty.txt","sha256":")" +
      std::string(kEmptySha256) +
      R"("}],"requestID":$ID,"transferID":"00000000-0000-4000-8000-000000000001"})"));
}

TEST(CompanionFileManifestResponse, FailedManifest) {
  // A failed manifest has no transfer ID but still carries the chunk size and an empty item list.
  expectRoundTrip(CompanionFileManifestResponse{testRequestID(), std::nullopt, {}, 1024, "No such file."},
                  payload(R"({"chunkByteCount":1024,"errorMessage":"No such file.","items":[],"requestID":$ID})"));
  // The transfer ID may be null, which reads as unset, but text that is not a UUID fails and is
  // not treated as missing.
  const PayloadEdit edits[] = {
      {"items missing", "/items", std::nullopt, false},
      {"chunk missing", "/chunkByteCount", std::nullopt, false},
      {"transfer ID null", "/transferID", base::Json(nullptr), true},
      {"transfer ID not a UUID", "/transferID", base::Json("transfer"), false},
  };
  expectEdits<CompanionFileManifestResponse>(
      payload(R"({"chunkByteCount":1024,"errorMessage":"x","items":[],"requestID":$ID})"), edits);
  // An unknown kind in a single item fails the whole response, so a new kind cannot be sent to a
  // reader that does not know it.
  EXPECT_FALSE(payload_checks::decodes<CompanionFileManifestResponse>(withEntryID(
      R"({"chunkByteCount":1,"items":[{"byteCount":0,"id":"$E","kind":"link","relativePath":"a"}],"requestID":$ID})"))
                   .hasValue());
}

TEST(CompanionFileListing, InvalidUtf8IsNotWritten) {
  // The byte 0xFF never occurs in UTF-8, so the encoder has to report a failure even though the
  // rest of the record is valid.
  CompanionFileListing listing{testRequestID(), std::nullopt, {}, std::string("bad \xff name")};
  EXPECT_FALSE(base::encodeJson(listing).hasValue());
}

TEST(CompanionFileListing, EncodingMatchesPythonCanonicalJson) {
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  // The date is 123.456789 seconds after the start of 2001, which tests the digits of a fraction,
  // and the byte count is the largest signed 64-bit value. The quotes in the file name need
  // escaping, while the accented folder name must match Python's treatment of non-ASCII text.
  CompanionFileListing listing{
      testRequestID(), "Docs/Ünïcode",
      {{entryID(), "Docs/Ünïcode/a \"b\".txt", "a \"b\".txt", CompanionRemoteFileKind::file, 9223372036854775807,
        date2001() + std::chrono::microseconds(123456789)}},
      std::nullopt};
  // Covers a filled listing, a failed one and both manifest messages. The entry ID doubles as the
  // transfer ID here, since any valid UUID will do.
  payload_checks::expectPythonCanonical(
      listing, CompanionFileListing{testRequestID(), std::nullopt, {}, "Ce dossier n’existe pas."},
      CompanionFileManifestRequest{testRequestID(), {"a/b", "c"}, 4194304},
      CompanionFileManifestResponse{testRequestID(), entryID(),
                                    {{entryID(), "a/b", CompanionRemoteFileKind::file, 0, std::string(kEmptySha256)}},
                                    4194304, std::nullopt});
}

}  // namespace
}  // namespace tandrel::protocol
