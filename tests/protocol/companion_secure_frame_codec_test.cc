/*
 * Exercises the wire format that carries Companion messages, from sealing a plaintext to opening
 * it again. A unit is a 4-byte big-endian length followed by a frame: a 12-byte header, a 12-byte
 * nonce, the ciphertext and a 16-byte tag. The seal tests fix sizes and limits, the open tests fix
 * which check answers first, and the binary video tests fix the plaintext carried under flags
 * 0x03. The tests share no mutable state; they build keys with testKey and damage copies of good
 * frames through withByte and flipped, so that known changed bytes account for the result.
 */
#include "protocol/companion_secure_frame_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "protocol/companion_secure_message.h"

namespace tandrel::protocol {
namespace {

using base::Bytes;
using base::ByteView;
using Codec = CompanionSecureFrameCodec;
using Error = CompanionSecureProtocolError;

// The text is 27 bytes long, so its sealed frame takes 12 + 12 + 27 + 16 = 67 bytes. The
// ciphertext then runs from index 24 to 50 and the tag from 51 to 66, which the tests that change
// single bytes rely on.
constexpr std::string_view kPing = R"({"payload":7,"type":"ping"})";

// Counts up from the seed: seed 1 gives the bytes 1 to 32 and seed 2 gives 2 to 33. Keys are
// repeatable between runs, yet two seeds never give the same key.
Bytes testKey(std::uint8_t seed = 1) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The secure frame of a sealed unit (the unit without its length prefix).
Bytes sealFrame(ByteView key, std::uint64_t sequence, std::uint8_t flags, ByteView plaintext) {
  // There is no failure path here, so callers must pass a key and a plaintext that sealUnit
  // accepts.
  Bytes unit = Codec::sealUnit(key, sequence, flags, plaintext).value();
  // open and openInPlace expect the magic at index 0, so the 4 prefix bytes have to go.
  return Bytes(unit.begin() + Codec::kLengthPrefixSize, unit.end());
}

// The result owns its bytes, so either view may point at a temporary in the caller's argument
// list.
Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The values make a lost sign or a swapped byte order visible: two are negative, and
// 0x0102030405060708 has a different byte in each position.
CompanionH264Frame sampleFrame(bool withRequestID) {
  CompanionH264Frame frame;
  // AVCC puts a length before each NAL unit; here it is 2, in four bytes, followed by the two
  // bytes it counts.
  frame.avccPayload = {0x00, 0x00, 0x00, 0x02, 0x65, 0x88};
  frame.presentationTimeValue = -2;
  frame.presentationTimeScale = 600;
  frame.durationValue = 0x0102030405060708;
  frame.durationTimeScale = std::numeric_limits<std::int32_t>::min();
  frame.isKeyFrame = true;
  if (withRequestID) {
    frame.appliedInputRequestID = CompanionRequestID{*base::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")};
  }
  return frame;
}

// The proof label starts the MAC input and the magic starts the header, so a change to either
// breaks agreement with a peer that keeps the present value. The sizes 28 and 13 show that the
// terminating NUL of a literal is not counted.
TEST(CompanionSecureFrameCodec, Constants) {
  EXPECT_EQ(Codec::sessionKeyInfo, "tandrel.companion.session.v1");
  EXPECT_EQ(Codec::sessionKeyInfo.size(), 28u);
  EXPECT_EQ(Codec::serverProofLabel, "tandrel.proof");
  EXPECT_EQ(Codec::serverProofLabel.size(), 13u);
  EXPECT_EQ(Codec::frameMagic, (std::array<std::uint8_t, 2>{'T', 'R'}));
}

TEST(CompanionSecureFrameCodec, ErrorDescriptions) {
  // unexpectedSequence takes the expected number first and the received one second, while the text
  // prints them the other way round: (5, 7) reads "(7, expected 5)".
  struct Case {
    Error error;
    const char* text;
  } cases[] = {
      {Error::invalidFrameVersion(2), "Unsupported Companion frame version: 2."},
      {Error::invalidFrameVersion(255), "Unsupported Companion frame version: 255."},
      {Error::invalidFrameFlags(2), "Invalid Companion frame flags: 2."},
      {Error::invalidFrameFlags(0), "Invalid Companion frame flags: 0."},
      {Error::unexpectedSequence(5, 7), "Out-of-sequence frame (7, expected 5)."},
      {Error::unexpectedSequence(std::numeric_limits<std::uint64_t>::max(), 0),
       "Out-of-sequence frame (0, expected 18446744073709551615)."},
      {Error::invalidMessage("magic"), "Invalid Companion message: magic."},
      {Error::invalidMessage("binary video metadata"), "Invalid Companion message: binary video metadata."},
      {Error::frameTooLarge(), "The Companion frame exceeds the allowed limit."},
      {Error::invalidFrameLength(), "The Companion frame length is invalid."},
      {Error::authenticationFailed(), "Companion authentication failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.errorDescription(), c.text);
  }
  // Equality has to cover the kind of error, its arguments and their order. The other tests
  // compare whole errors and would let a wrong number or message through otherwise.
  EXPECT_NE(Error::unexpectedSequence(5, 7), Error::unexpectedSequence(7, 5));
  EXPECT_NE(Error::invalidFrameFlags(2), Error::invalidFrameVersion(2));
  EXPECT_NE(Error::invalidMessage("magic"), Error::invalidMessage("binary video metadata"));
}

TEST(CompanionSecureFrameCodec, LengthPrefixedLimitIsInclusive) {
  EXPECT_EQ(Codec::lengthPrefixed({}).value(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Codec::lengthPrefixed(base::asBytes("ab")).value(), (Bytes{0, 0, 0, 2, 'a', 'b'}));
  // The limit is 0x01000000, or 16,777,216 bytes, hence the prefix 01 00 00 00. The prefix counts
  // the content only, so the unit itself is 4 bytes longer than the limit.
  Bytes largest(Codec::kMaximumUnitLength, 0x11);
  auto unit = Codec::lengthPrefixed(largest);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->size(), largest.size() + 4);
  EXPECT_EQ(Bytes(unit->begin(), unit->begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x00}));
  largest.push_back(0x11);
  auto tooLarge = Codec::lengthPrefixed(largest);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), Error::frameTooLarge());
}

// In hex the header reads: 54 52 for the magic, 01 for the version, one flags byte, then the
// sequence as eight big-endian bytes. Index 3 is therefore the flags and index 11 the lowest
// sequence byte, the positions that the open tests overwrite.
TEST(CompanionSecureFrameCodec, HeaderLayout) {
  EXPECT_EQ(base::toHex(Codec::header(0x0102030405060708, 0x03)), "545201030102030405060708");
  EXPECT_EQ(base::toHex(Codec::header(0, 0x01)), "545201010000000000000000");
  EXPECT_EQ(base::toHex(Codec::header(std::numeric_limits<std::uint64_t>::max(), 0x01)),
            "54520101ffffffffffffffff");
}

TEST(CompanionSecureFrameCodec, SealedUnitLayout) {
  const Bytes key = testKey();
  Bytes unit = Codec::sealUnit(key, 9, Codec::kJsonMessageFlags, base::asBytes(kPing)).value();
  // With the 27-byte text this is 67, and the whole unit is 71 bytes.
  const std::size_t frameSize = 12 + 12 + kPing.size() + 16;
  ASSERT_EQ(unit.size(), 4 + frameSize);
  EXPECT_EQ(Codec::readUInt32(unit), frameSize);
  EXPECT_EQ(base::toHex(ByteView(unit).subspan(4, 12)), base::toHex(Codec::header(9, 0x01)));
  // A fresh nonce for every frame.
  Bytes again = Codec::sealUnit(key, 9, Codec::kJsonMessageFlags, base::asBytes(kPing)).value();
  // The nonce follows 4 prefix and 12 header bytes, so it fills indices 16 to 27. Key, sequence,
  // flags and plaintext are equal in both units, which leaves only a newly drawn nonce to make
  // these ranges differ.
  EXPECT_NE(Bytes(unit.begin() + 16, unit.begin() + 28), Bytes(again.begin() + 16, again.begin() + 28));
}

TEST(CompanionSecureFrameCodec, SealRefusesFramesOverTheUnitLimit) {
  const Bytes key = testKey();
  // Header, nonce and tag add 40 bytes, so the largest plaintext is 16,777,216 - 40 = 16,777,176
  // bytes.
  Bytes plaintext(Codec::kMaximumPlaintextSize, 0x20);
  auto largest = Codec::sealUnit(key, 0, Codec::kJsonMessageFlags, plaintext);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4 + Codec::kMaximumUnitLength);
  EXPECT_EQ(Codec::readUInt32(*largest), Codec::kMaximumUnitLength);
  plaintext.push_back(0x20);
  auto tooLarge = Codec::sealUnit(key, 0, Codec::kJsonMessageFlags, plaintext);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), Error::frameTooLarge());

  CompanionH264Frame frame;
  // Video metadata without a request ID takes 25 bytes of the plaintext. The + 1 puts the frame
  // one byte over the limit, and the pop_back below brings it exactly onto it.
  frame.avccPayload.assign(Codec::kMaximumPlaintextSize - 25 + 1, 0);
  EXPECT_EQ(Codec::sealBinaryVideoFrameUnit(key, 0, frame).error(), Error::frameTooLarge());
  frame.avccPayload.pop_back();
  EXPECT_TRUE(Codec::sealBinaryVideoFrameUnit(key, 0, frame));
}

// A 16-byte key is refused with the same error that a bad tag gives on opening.
TEST(CompanionSecureFrameCodec, SealWithABadKeyFails) {
  auto unit = Codec::sealUnit(Bytes(16), 0, Codec::kJsonMessageFlags, base::asBytes(kPing));
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error(), Error::authenticationFailed());
}

TEST(CompanionSecureFrameCodec, OpensJsonAndBinaryVideoFrames) {
  const Bytes key = testKey();
  auto ping = Codec::open(sealFrame(key, 0, 0x01, base::asBytes(kPing)), key, 0);
  ASSERT_TRUE(ping) << ping.error().errorDescription();
  EXPECT_EQ(*ping, CompanionSecureMessage::ping(7));
  EXPECT_EQ(Codec::openInPlace(sealFrame(key, 0, 0x01, base::asBytes(kPing)), key, 0).value(),
            CompanionSecureMessage::ping(7));

  for (bool withRequestID : {false, true}) {
    SCOPED_TRACE(withRequestID);
    const CompanionH264Frame frame = sampleFrame(withRequestID);
    Bytes unit = Codec::sealBinaryVideoFrameUnit(key, 41, frame).value();
    // The view starts after the length prefix and borrows from unit, which must outlive the call.
    auto opened = Codec::open(ByteView(unit).subspan(4), key, 41);
    ASSERT_TRUE(opened) << opened.error().errorDescription();
    ASSERT_TRUE(opened->isVideoFrame());
    EXPECT_EQ(*opened->videoFramePayload(), frame);
    auto inPlace = Codec::openInPlace(Bytes(unit.begin() + 4, unit.end()), key, 41);
    ASSERT_TRUE(inPlace) << inPlace.error().errorDescription();
    EXPECT_EQ(*inPlace, *opened);
    // The same frame sealed from its encoded form opens the same.
    auto fromEncoded = Codec::open(sealFrame(key, 41, 0x03, Codec::encodeBinaryVideoFrame(frame)), key, 41);
    ASSERT_TRUE(fromEncoded);
    EXPECT_EQ(*fromEncoded, *opened);
  }

  // A type this side does not know still opens, as an unknown message that keeps its type, so a
  // message type added by a peer does not count as a broken frame.
  auto unknown = Codec::open(sealFrame(key, 3, 0x01, base::asBytes(R"({"type":"futureThing"})")), key, 3);
  ASSERT_TRUE(unknown) << unknown.error().errorDescription();
  EXPECT_TRUE(unknown->isUnknown());
  EXPECT_EQ(unknown->type(), "futureThing");

  // A check that worked with last + 1 would wrap to 0 and refuse this frame.
  const auto last = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(Codec::open(sealFrame(key, last, 0x01, base::asBytes(kPing)), key, last));
}

// The frame is taken by value, so the caller's good frame stays intact and calls can be nested to
// plant two faults. The index must lie inside the frame.
Bytes withByte(Bytes frame, std::size_t index, std::uint8_t value) {
  frame[index] = value;
  return frame;
}

// XOR with 1 is certain to change the byte, whereas withByte could write the value that is already
// there.
Bytes flipped(Bytes frame, std::size_t index) {
  frame[index] ^= 0x01;
  return frame;
}

// The checks run in the order length, magic, version, flags, sequence, authentication. Rows with
// two faults pin this down: version 0 together with flags 9 must report the version, and sequence
// 7 with a broken tag must report the sequence.
TEST(CompanionSecureFrameCodec, OpenChecksInOrder) {
  const Bytes key = testKey();
  const Bytes ping = sealFrame(key, 5, 0x01, base::asBytes(kPing));
  // The array is held in a local because begin and end must come from the same object, not from
  // two calls to header.
  const Bytes header5 = [] {
    auto h = Codec::header(5, 0x01);
    return Bytes(h.begin(), h.end());
  }();
  // A bare 12-byte header is too short, but 13 bytes pass the length check and fail as
  // authentication, as does any box that cannot hold the 28 bytes of nonce and tag. In the row
  // that switches to binary video, the decrypted text has 'g' (0x67) at index 24, which would be
  // refused as video metadata; authenticationFailed shows that the tag covers the header and is
  // checked first.
  struct Case {
    const char* name;
    Bytes frame;
    Error error;
  } cases[] = {
      {"empty", {}, Error::invalidFrameLength()},
      {"12 bytes", header5, Error::invalidFrameLength()},
      {"13 bytes with a good header", concat(header5, Bytes{0}), Error::authenticationFailed()},
      {"header and a 27-byte box", concat(header5, Bytes(27)), Error::authenticationFailed()},
      {"header and a zero 28-byte box", concat(header5, Bytes(28)), Error::authenticationFailed()},
      {"wrong magic before wrong version", withByte(withByte(ping, 0, 'X'), 2, 2), Error::invalidMessage("magic")},
      {"wrong second magic byte", withByte(ping, 1, 'r'), Error::invalidMessage("magic")},
      {"version 2", withByte(ping, 2, 2), Error::invalidFrameVersion(2)},
      {"version 0 before bad flags", withByte(withByte(ping, 2, 0), 3, 9), Error::invalidFrameVersion(0)},
      {"flags 2", withByte(ping, 3, 2), Error::invalidFrameFlags(2)},
      {"flags 0", withByte(ping, 3, 0), Error::invalidFrameFlags(0)},
      {"flags 255", withByte(ping, 3, 255), Error::invalidFrameFlags(255)},
      {"bad flags before sequence", withByte(withByte(ping, 3, 7), 11, 9), Error::invalidFrameFlags(7)},
      {"sequence 7 with a bad tag", flipped(withByte(ping, 11, 7), ping.size() - 1),
       Error::unexpectedSequence(5, 7)},
      {"11 bytes", Bytes(header5.begin(), header5.end() - 1), Error::invalidFrameLength()},
      {"flags switched to binary video", withByte(ping, 3, 0x03), Error::authenticationFailed()},
      {"first nonce byte changed", flipped(ping, 12), Error::authenticationFailed()},
      {"ciphertext byte changed", flipped(ping, 24), Error::authenticationFailed()},
      {"tag byte changed", flipped(ping, ping.size() - 16), Error::authenticationFailed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Codec::open(c.frame, key, 5);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << opened.error().errorDescription();
    auto inPlace = Codec::openInPlace(c.frame, key, 5);
    ASSERT_FALSE(inPlace);
    EXPECT_EQ(inPlace.error(), c.error) << inPlace.error().errorDescription();
  }
  EXPECT_EQ(Codec::open(flipped(withByte(ping, 11, 7), ping.size() - 1), key, 5).error().errorDescription(),
            "Out-of-sequence frame (7, expected 5).");
  EXPECT_EQ(Codec::open(ping, testKey(2), 5).error(), Error::authenticationFailed());
  // A correctly sealed frame from an earlier position, such as a repeated one, is refused by its
  // number alone.
  EXPECT_EQ(Codec::open(ping, key, 6).error(), Error::unexpectedSequence(6, 5));
}

TEST(CompanionSecureFrameCodec, EveryChangedBoxByteFailsAuthentication) {
  const Bytes key = testKey();
  const Bytes ping = sealFrame(key, 0, 0x01, base::asBytes(kPing));
  // Starts after the header, whose bytes report errors of their own, and covers nonce, ciphertext
  // and tag.
  for (std::size_t i = Codec::kHeaderSize; i < ping.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Codec::open(flipped(ping, i), key, 0).error(), Error::authenticationFailed());
  }
}

TEST(CompanionSecureFrameCodec, FlagsSwitchedFromBinaryVideoToJsonFail) {
  const Bytes key = testKey();
  Bytes unit = Codec::sealBinaryVideoFrameUnit(key, 0, sampleFrame(false)).value();
  Bytes frame(unit.begin() + 4, unit.end());
  // Opening the untouched frame first ties the failure below to the flags byte.
  EXPECT_TRUE(Codec::open(frame, key, 0));
  EXPECT_EQ(Codec::open(withByte(frame, 3, 0x01), key, 0).error(), Error::authenticationFailed());
}

// These frames carry a valid tag, so the first error comes from the plaintext. JSON that does not
// decode is reported as authenticationFailed, while binary video passes its own length and
// metadata errors through.
TEST(CompanionSecureFrameCodec, PlaintextsThatAreNotMessages) {
  const Bytes key = testKey();
  // Index 24 is the metadata flags byte: 1 marks a key frame, 2 announces a request ID, and higher
  // bits are refused.
  const Bytes metadataOnly(25, 0);
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes plaintext;
    Error error;
  } cases[] = {
      {"JSON that is not a message", 0x01, base::toBytes(R"({"a":1})"), Error::authenticationFailed()},
      {"a known type with a bad payload", 0x01, base::toBytes(R"({"payload":"x","type":"ping"})"),
       Error::authenticationFailed()},
      {"not JSON", 0x01, base::toBytes("ping"), Error::authenticationFailed()},
      {"empty JSON plaintext", 0x01, {}, Error::authenticationFailed()},
      {"invalid UTF-8", 0x01, base::toBytes("{\"type\":\"\xff\"}"), Error::authenticationFailed()},
      {"binary video metadata 4", 0x03, withByte(metadataOnly, 24, 4),
       Error::invalidMessage("binary video metadata")},
      {"binary video without the request ID", 0x03, withByte(metadataOnly, 24, 2), Error::invalidFrameLength()},
      {"binary video without metadata flags", 0x03, Bytes(24), Error::invalidFrameLength()},
      {"empty binary video", 0x03, {}, Error::invalidFrameLength()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = sealFrame(key, 0, c.flags, c.plaintext);
    auto opened = Codec::open(frame, key, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << opened.error().errorDescription();
    EXPECT_EQ(Codec::openInPlace(frame, key, 0).error(), c.error);
    // Authentication comes before any look at the plaintext.
    EXPECT_EQ(Codec::open(flipped(frame, frame.size() - 1), key, 0).error(), Error::authenticationFailed());
    EXPECT_EQ(Codec::openInPlace(flipped(frame, frame.size() - 1), key, 0).error(), Error::authenticationFailed());
  }
}

TEST(CompanionSecureFrameCodec, BinaryVideoLayout) {
  const CompanionH264Frame frame = sampleFrame(true);
  // The fixed part is 8 + 4 + 8 + 4 + 1 = 25 bytes; the 16-byte request ID and the 6 payload bytes
  // bring this frame to 47.
  EXPECT_EQ(base::toHex(Codec::encodeBinaryVideoFrame(frame)),
            "fffffffffffffffe"                  // presentationTimeValue -2
            "00000258"                          // presentationTimeScale 600
            "0102030405060708"                  // durationValue
            "80000000"                          // durationTimeScale INT32_MIN
            "03"                                // key frame, request ID present
            "e621e1f8c36c495a93fc0c247a3e6e5f"  // the UUID in text order
            "000000026588");
  CompanionH264Frame plain = sampleFrame(false);
  plain.isKeyFrame = false;
  plain.avccPayload.clear();
  EXPECT_EQ(Codec::encodeBinaryVideoFrame(plain).size(), 25u);
  EXPECT_EQ(Codec::encodeBinaryVideoFrame(plain)[24], 0);
}

TEST(CompanionSecureFrameCodec, BinaryVideoDecoding) {
  Bytes metadataOnly(25, 0);
  auto empty = Codec::decodeBinaryVideoFrame(metadataOnly);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, CompanionH264Frame{});
  EXPECT_FALSE(empty->isKeyFrame);
  EXPECT_FALSE(empty->appliedInputRequestID);
  EXPECT_TRUE(empty->avccPayload.empty());

  metadataOnly[24] = 1;
  EXPECT_TRUE(Codec::decodeBinaryVideoFrame(metadataOnly)->isKeyFrame);
  // Value 2 promises 16 ID bytes after the metadata. None or 15 is a length error, and exactly 16
  // leaves an empty payload, which is allowed.
  metadataOnly[24] = 2;
  EXPECT_EQ(Codec::decodeBinaryVideoFrame(metadataOnly).error(), Error::invalidFrameLength());
  Bytes withShortID = concat(metadataOnly, Bytes(15));
  EXPECT_EQ(Codec::decodeBinaryVideoFrame(withShortID).error(), Error::invalidFrameLength());
  Bytes withID = concat(metadataOnly, Bytes(16, 0xab));
  auto decoded = Codec::decodeBinaryVideoFrame(withID);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->appliedInputRequestID);
  EXPECT_EQ(decoded->appliedInputRequestID->rawValue.text(), "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB");
  EXPECT_TRUE(decoded->avccPayload.empty());
  // 128 and 255 set high bits, and 255 also announces an ID that is not there. The error still
  // names the metadata, so the bits are checked before the ID is read.
  for (std::uint8_t flags : {4, 5, 128, 255}) {
    SCOPED_TRACE(static_cast<int>(flags));
    metadataOnly[24] = flags;
    EXPECT_EQ(Codec::decodeBinaryVideoFrame(metadataOnly).error(), Error::invalidMessage("binary video metadata"));
  }
  for (std::size_t size = 0; size < 25; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Codec::decodeBinaryVideoFrame(Bytes(size)).error(), Error::invalidFrameLength());
  }
}

TEST(CompanionSecureFrameCodec, BinaryVideoRoundTrips) {
  for (bool withRequestID : {false, true}) {
    // Together with the outer loop this produces the four valid flags bytes, 0 to 3.
    for (bool keyFrame : {false, true}) {
      SCOPED_TRACE(std::to_string(withRequestID) + std::to_string(keyFrame));
      CompanionH264Frame frame = sampleFrame(withRequestID);
      frame.isKeyFrame = keyFrame;
      auto decoded = Codec::decodeBinaryVideoFrame(Codec::encodeBinaryVideoFrame(frame));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, frame);
    }
  }
}

TEST(CompanionSecureFrameCodec, CursorReaders) {
  // Eight bytes for -2, four for the largest 32-bit integer, and one left over that is too short
  // for any reader.
  const Bytes bytes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x7f, 0xff, 0xff, 0xff, 0x01};
  std::size_t cursor = 0;
  EXPECT_EQ(Codec::readInt64(bytes, cursor).value(), -2);
  EXPECT_EQ(cursor, 8u);
  EXPECT_EQ(Codec::readInt32(bytes, cursor).value(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(cursor, 12u);
  EXPECT_EQ(Codec::readInt32(bytes, cursor).error(), Error::invalidFrameLength());
  EXPECT_EQ(Codec::readInt64(bytes, cursor).error(), Error::invalidFrameLength());
  EXPECT_EQ(Codec::readUUID(bytes, cursor).error(), Error::invalidFrameLength());
  EXPECT_EQ(cursor, 12u);  // failures do not move the cursor
  // The cursor is already past the 13 bytes. Computing size - cursor without a sign would wrap to
  // a huge number and let the read through, so the bounds check has to handle this case.
  std::size_t past = 20;
  EXPECT_EQ(Codec::readInt32(bytes, past).error(), Error::invalidFrameLength());
  cursor = 0;
  EXPECT_EQ(Codec::readUUID(Bytes(15), cursor).error(), Error::invalidFrameLength());
  Bytes uuidBytes(17, 0);
  uuidBytes[16] = 9;
  // Reading from index 1 takes bytes 1 to 16, so the 9 stored at index 16 becomes the last digit
  // of the text.
  cursor = 1;
  EXPECT_EQ(Codec::readUUID(uuidBytes, cursor).value().text(), "00000000-0000-0000-0000-000000000009");
  EXPECT_EQ(cursor, 17u);
}

// The MAC input is the label, the fingerprint, one zero byte, then both nonces: 13 + 5 + 1 + 32 +
// 32 = 83 bytes here. The zero byte marks where the variable-length fingerprint ends and the
// client nonce begins.
TEST(CompanionSecureFrameCodec, ServerProofCoversEveryInput) {
  const Bytes key = testKey();
  const Bytes clientNonce(32, 0xc1);
  const Bytes serverNonce(32, 0x5e);
  const std::string fingerprint = "AB:CD";
  const auto proof = Codec::serverProof(key, fingerprint, clientNonce, serverNonce);
  EXPECT_EQ(proof.size(), 32u);

  // The documented input, MACed in one piece.
  Bytes input = base::toBytes("tandrel.proof" + fingerprint + std::string(1, '\0'));
  input.insert(input.end(), clientNonce.begin(), clientNonce.end());
  input.insert(input.end(), serverNonce.begin(), serverNonce.end());
  EXPECT_EQ(proof, base::crypto::hmacSha256(key, input));

  EXPECT_NE(Codec::serverProof(testKey(2), fingerprint, clientNonce, serverNonce), proof);
  EXPECT_NE(Codec::serverProof(key, "AB:CE", clientNonce, serverNonce), proof);
  EXPECT_NE(Codec::serverProof(key, "AB:C", clientNonce, serverNonce), proof);
  // One bit is flipped in each position in turn, which shows that both nonces enter the MAC in
  // full.
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(Codec::serverProof(key, fingerprint, flipped(clientNonce, i), serverNonce), proof);
    EXPECT_NE(Codec::serverProof(key, fingerprint, clientNonce, flipped(serverNonce, i)), proof);
  }
}

TEST(CompanionSecureFrameCodec, RandomBytes) {
  auto a = Codec::randomBytes(32);
  auto b = Codec::randomBytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent draws of 32 bytes match with a chance of 1 in 2^256, so equality means the
  // source repeats itself.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tandrel::protocol
