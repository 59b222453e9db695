// The transfer records' JSON: strict decoding, whichever reader takes a
// chunk, and the reply and canonical forms.

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "files/transfer_wire_records.h"

namespace tandrel::files {
namespace {

// Feeds hand-written JSON to the chunk decoder and compares encoded records with their exact text.
// One table drives the decoding: a row either has to be refused with a message, or has to give the
// same ids and data as the plain form, with the path and offset its row names. The second test
// goes the other way, from records in memory to text, so key order and slash escaping are part of
// what it holds fixed. It also reads the offset list of a remote plan back in.
constexpr const char* kTransfer = "0F0E0D0C-0B0A-4908-8706-050403020100";
constexpr const char* kItem = "00010203-0405-4607-8809-0A0B0C0D0E0F";

// Path, offset and data are pasted in as raw JSON, so a caller brings its own quotes: "\"4\""
// makes the offset a string, and null stays a bare null. The extra text follows the last value and
// has to begin with a comma.
std::string chunkText(const std::string& path = "\"docs/a.txt\"", const std::string& offset = "4",
                      const std::string& data = "\"YWJj\"", const std::string& extra = "") {
  return std::string("{\"transferID\":\"") + kTransfer + "\",\"itemID\":\"" + kItem + "\",\"relativePath\":" + path +
         ",\"offset\":" + offset + ",\"data\":" + data + ",\"sha256\":\"ab\"" + extra + "}";
}

TEST(WireRecordsTest, AChunkDecodesAlikeInEveryFormAndIsRefusedWhereJsonIsBroken) {
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
    // These defaults have to match those of chunkText, since rows that leave them out are compared
    // with them.
    std::string path = "docs/a.txt";
    std::int64_t offset = 4;
  };
  // The largest offset, 9223372036854775807, is INT64_MAX; one more is refused, not wrapped or
  // rounded. Cutting the text at 40 characters ends it inside the transfer id's string, which
  // starts after 15.
  const Case cases[] = {
      {"plain", chunkText(), true},
      {"spaces around everything", " {\n \"transferID\" : \"" + std::string(kTransfer) + "\" , \"itemID\":\"" + kItem +
                                       "\",\"relativePath\":\"docs/a.txt\",\"offset\":4,\"data\":\"YWJj\",\"sha256\":\"ab\" } ",
       true},
      {"a key twice", chunkText("\"docs/a.txt\"", "4", "\"YWJj\"", ",\"transferID\":\"x\""), false},
      {"escaped path", chunkText("\"docs\\/a.txt\""), true},
      {"non-ASCII path", chunkText("\"caf\xc3\xa9\""), true, "caf\xc3\xa9"},
      {"unknown keys", chunkText("\"docs/a.txt\"", "4", "\"YWJj\"", ",\"extra\":{\"x\":[1,2]},\"flag\":true"), true},
      {"whole float offset", chunkText("\"docs/a.txt\"", "4.0"), true},
      {"negative offset", chunkText("\"docs/a.txt\"", "-3"), true, "docs/a.txt", -3},
      {"offset beyond 64 bits", chunkText("\"docs/a.txt\"", "9223372036854775808"), false},
      {"largest offset", chunkText("\"docs/a.txt\"", "9223372036854775807"), true, "docs/a.txt", INT64_MAX},
      {"leading zero", chunkText("\"docs/a.txt\"", "04"), false},
      {"offset as text", chunkText("\"docs/a.txt\"", "\"4\""), false},
      {"bad Base64", chunkText("\"docs/a.txt\"", "4", "\"YWJ\""), false},
      {"data missing", std::string("{\"transferID\":\"") + kTransfer + "\",\"itemID\":\"" + kItem +
                           "\",\"relativePath\":\"a\",\"offset\":4,\"sha256\":\"ab\"}",
       false},
      {"null data", chunkText("\"docs/a.txt\"", "4", "null"), false},
      {"trailing text", chunkText() + "x", false},
      {"raw control character", chunkText("\"a\tb\""), false},
      {"unterminated", chunkText().substr(0, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunk = decodeWireRequest<WireChunk>(base::asBytes(c.text));
    // A wrong verdict ends the whole test here, so the rows after it do not run; the decoder's
    // error is printed if it refused a good row.
    ASSERT_EQ(chunk.hasValue(), c.decodes) << (chunk ? "" : chunk.error());
    if (!chunk) {
      EXPECT_FALSE(chunk.error().empty());
      continue;
    }
    EXPECT_EQ(chunk->transferID.text(), kTransfer);
    EXPECT_EQ(chunk->itemID.text(), kItem);
    EXPECT_EQ(chunk->relativePath, c.path);
    EXPECT_EQ(chunk->offset, c.offset);
    // "YWJj" is the Base64 of "abc", and every row that decodes carries it.
    EXPECT_EQ(base::asText(chunk->data), "abc");
  }
}

TEST(WireRecordsTest, RepliesLeaveSlashesPlainWhileTheCanonicalFormEscapesThem) {
  WireChunk chunk{*base::Uuid::parse(kTransfer), *base::Uuid::parse(kItem), "docs/a.txt", 0, base::toBytes("abc"), "ab"};
  // Keys come out in alphabetical order, whatever the order of the record's fields.
  EXPECT_EQ(base::asText(encodeWireReply(chunk)),
            std::string("{\"data\":\"YWJj\",\"itemID\":\"") + kItem +
                "\",\"offset\":0,\"relativePath\":\"docs/a.txt\",\"sha256\":\"ab\",\"transferID\":\"" + kTransfer + "\"}");
  EXPECT_EQ(base::asText(encodeWireReply(WireChunkReceipt{chunk.transferID, chunk.itemID, 3, "ab"})),
            std::string("{\"acceptedNextOffset\":3,\"itemID\":\"") + kItem + "\",\"sha256\":\"ab\",\"transferID\":\"" +
                kTransfer + "\"}");
  EXPECT_EQ(base::asText(encodeEmptyResponse(true)), "{\"accepted\":true}");
  WireManifest manifest{chunk.transferID, "upload", {{chunk.itemID, "docs/a.txt", "file", 3, "AB"}}, 4};
  // The items' own keys are sorted too, and the checksum keeps its capitals.
  EXPECT_EQ(canonicalManifestJson(manifest),
            std::string("{\"chunkByteCount\":4,\"direction\":\"upload\",\"items\":[{\"byteCount\":3,\"id\":\"") + kItem +
                "\",\"kind\":\"file\",\"relativePath\":\"docs\\/a.txt\",\"sha256\":\"AB\"}],\"transferID\":\"" +
                kTransfer + "\"}");
  WireRemotePlan plan{{{chunk.itemID, 7}}};
  // The map of offsets is written as one flat array, each id followed by its number.
  EXPECT_EQ(base::asText(encodeRemotePlan(plan)), std::string("{\"acceptedOffsets\":[\"") + kItem + "\",7]}");
  // An id without a number after it makes the list odd in length, and the whole plan is refused.
  auto odd = decodeWireRequest<WireRemotePlan>(base::asBytes(std::string("{\"acceptedOffsets\":[\"") + kItem + "\"]}"));
  EXPECT_FALSE(odd.hasValue());
  auto later = decodeWireRequest<WireRemotePlan>(
      base::asBytes(std::string("{\"acceptedOffsets\":[\"") + kItem + "\",1,\"" + kItem + "\",2]}"));
  ASSERT_TRUE(later.hasValue());
  EXPECT_EQ(later->acceptedOffsets.at(chunk.itemID), 2) << "the later pair wins";
}

}  // namespace
}  // namespace tandrel::files
