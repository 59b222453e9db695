/*
 * Checks the decoder that cuts a byte stream into bodies, each preceded by a four-byte big-endian
 * length. Every append() takes one receive of arbitrary size and returns the bodies completed by
 * it, while an unfinished rest, prefix included, stays in bufferedData() for the next call. A
 * length above 16,777,216 fails the call and empties the buffer, after which the same decoder can
 * be used again. The helpers build streams from short texts, so the tests can split and join them
 * at chosen places.
 */
#include "protocol/companion_length_prefixed_frame_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {
namespace {

using base::Bytes;

Bytes unit(std::string_view body) {
  return CompanionSecureFrameCodec::lengthPrefixed(base::asBytes(body)).value();
}

// Builds a prefix without a body, which lets a test announce a length it never delivers. The casts
// keep the low eight bits of each shift, so 16'777'217 becomes 01 00 00 01.
Bytes prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<Bytes> bodies(std::initializer_list<std::string_view> texts) {
  std::vector<Bytes> out;
  for (auto text : texts) out.push_back(base::toBytes(text));
  return out;
}

TEST(CompanionLengthPrefixedFrameDecoder, OneBytePerReceiveYieldsTheBodyOnTheLastByte) {
  CompanionLengthPrefixedFrameDecoder decoder;
  const Bytes stream = unit("hello");
  // "hello" makes a nine-byte unit. The first eight calls return no body and leave 1 to 8 bytes
  // buffered; the ninth returns the body and empties the buffer.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    SCOPED_TRACE(i);
    auto result = decoder.append(base::ByteView(stream).subspan(i, 1));
    ASSERT_TRUE(result);
    if (i + 1 < stream.size()) {
      EXPECT_TRUE(result->empty());
      EXPECT_EQ(decoder.bufferedData().size(), i + 1);
    } else {
      EXPECT_EQ(*result, bodies({"hello"}));
    }
  }
  EXPECT_TRUE(decoder.bufferedData().empty());
}

TEST(CompanionLengthPrefixedFrameDecoder, ThreeUnitsAndHalfAFourthInOneReceive) {
  CompanionLengthPrefixedFrameDecoder decoder;
  const Bytes fourth = unit("fourth unit");
  // The fourth unit has 4 + 11 = 15 bytes, so the cut at 7 falls inside the body, after the prefix
  // and "fou". The buffer must keep the prefix too, as the comparison with firstHalf shows.
  const Bytes firstHalf(fourth.begin(), fourth.begin() + 7);
  const Bytes secondHalf(fourth.begin() + 7, fourth.end());

  auto result = decoder.append(concat({unit("one"), unit(""), unit("three"), firstHalf}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bodies({"one", "", "three"}));
  EXPECT_EQ(decoder.bufferedData(), firstHalf);

  result = decoder.append(concat({secondHalf, unit("fifth")}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bodies({"fourth unit", "fifth"}));
  EXPECT_TRUE(decoder.bufferedData().empty());
}

TEST(CompanionLengthPrefixedFrameDecoder, PrefixSplitAcrossReceives) {
  CompanionLengthPrefixedFrameDecoder decoder;
  const Bytes stream = unit("split");
  // The pieces are two prefix bytes, then the other two with "s", then "plit". The length is
  // unknown after the first call and must be put together from both receives.
  EXPECT_TRUE(decoder.append(base::ByteView(stream).first(2)).value().empty());
  EXPECT_TRUE(decoder.append(base::ByteView(stream).subspan(2, 3)).value().empty());
  EXPECT_EQ(decoder.append(base::ByteView(stream).subspan(5)).value(), bodies({"split"}));
}

TEST(CompanionLengthPrefixedFrameDecoder, ZeroLengthUnitIsAnEmptyBody) {
  CompanionLengthPrefixedFrameDecoder decoder;
  auto result = decoder.append(prefix(0));
  ASSERT_TRUE(result);
  // One empty body is not the same as no body: a zero length completes a unit at once, while an
  // empty receive completes nothing.
  ASSERT_EQ(result->size(), 1u);
  EXPECT_TRUE(result->front().empty());
  EXPECT_TRUE(decoder.append({}).value().empty());
}

TEST(CompanionLengthPrefixedFrameDecoder, LimitIsInclusive) {
  constexpr std::uint32_t kLimit = 16'777'216;
  CompanionLengthPrefixedFrameDecoder decoder;
  // The prefix alone is accepted and waits for its body, so the limit is checked against the
  // announced length before the body arrives.
  EXPECT_TRUE(decoder.append(prefix(kLimit)).value().empty());
  Bytes body(kLimit, 0x5a);
  // The last byte differs from the rest, so a body that ends in the wrong place cannot pass as
  // equal.
  body.back() = 0x01;
  auto result = decoder.append(body);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front(), body);
  EXPECT_TRUE(decoder.bufferedData().empty());
}

TEST(CompanionLengthPrefixedFrameDecoder, OversizedPrefixFailsBeforeAnyBodyByte) {
  const auto tooLarge = CompanionSecureProtocolError::frameTooLarge();
  struct Case {
    const char* name;
    // Units completed earlier in the failing receive are lost with it. In the last case "xy" and
    // "c" are whole, yet the call returns only the error. In the split-prefix case 01 and 00 00 01
    // join to 16,777,217, one above the limit.
    std::vector<Bytes> receives;  // the last one fails
  } cases[] = {
      {"prefix alone", {prefix(16'777'217)}},
      {"largest prefix", {prefix(0xffffffff)}},
      {"after two valid units in the same receive", {concat({unit("a"), unit("b"), prefix(16'777'217)})}},
      {"after a buffered incomplete prefix", {Bytes{0x01}, Bytes{0x00, 0x00, 0x01}}},
      {"after a buffered unit start",
       {Bytes{0x00, 0x00, 0x00, 0x02, 'x'}, concat({Bytes{'y'}, unit("c"), prefix(16'777'217), Bytes{'z'}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionLengthPrefixedFrameDecoder decoder;
    // All receives but the last must succeed, so the failure is tied to the bytes that complete
    // the oversized prefix.
    for (std::size_t i = 0; i + 1 < c.receives.size(); ++i) ASSERT_TRUE(decoder.append(c.receives[i]));
    auto result = decoder.append(c.receives.back());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), tooLarge);
    EXPECT_EQ(result.error().errorDescription(), "The Companion frame exceeds the allowed limit.");
    EXPECT_TRUE(decoder.bufferedData().empty());
    // The decoder starts afresh afterwards.
    EXPECT_EQ(decoder.append(unit("next")).value(), bodies({"next"}));
  }
}

TEST(CompanionLengthPrefixedFrameDecoder, ManySmallUnitsInOneReceiveKeepTheirOrder) {
  Bytes stream;
  std::vector<Bytes> expected;
  // Bodies run from "0" to "4999", one to four bytes long, so unit boundaries fall at uneven
  // distances and a swapped or skipped unit changes the result.
  for (int i = 0; i < 5000; ++i) {
    std::string body = std::to_string(i);
    expected.push_back(base::toBytes(body));
    Bytes one = unit(body);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  // A single stray byte begins another prefix. It must stay buffered after thousands of units have
  // been taken from the same receive.
  stream.push_back(0x00);
  CompanionLengthPrefixedFrameDecoder decoder;
  auto result = decoder.append(stream);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(decoder.bufferedData(), Bytes{0x00});
}

// Units of 64 KiB and more that fill up over several receives are handed
// over as the buffer itself; whatever follows them must still come out
// whole and in order, whatever the receive sizes.
TEST(CompanionLengthPrefixedFrameDecoder, LargeUnitsOverManyReceivesOfEverySize) {
  std::vector<Bytes> expected;
  Bytes stream;
  // 65,536 and 65,535 lie on either side of the 64 KiB boundary, and the tiny and empty units
  // between the large ones show whether the bytes after a large unit survive.
  for (const std::size_t length : {std::size_t{200'000}, std::size_t{3}, std::size_t{65'536}, std::size_t{65'535},
                                   std::size_t{0}, std::size_t{131'072}, std::size_t{1}}) {
    Bytes body(length);
    // Neighbouring bytes differ by 7 modulo 256, so lost or repeated bytes show up as a shift in
    // the pattern. The length sets the first byte: 64 for the body of 200,000.
    for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + length);
    const Bytes one = CompanionSecureFrameCodec::lengthPrefixed(body).value();
    stream.insert(stream.end(), one.begin(), one.end());
    expected.push_back(std::move(body));
  }
  // The stream has 462,175 bytes, so receives of 100,003 take five calls, the last with 62,163
  // bytes. The final size delivers everything in one call, with nothing carried over between
  // receives.
  for (const std::size_t receive : {std::size_t{1'000}, std::size_t{65'536}, std::size_t{100'003}, stream.size()}) {
    SCOPED_TRACE(receive);
    CompanionLengthPrefixedFrameDecoder decoder;
    std::vector<Bytes> received;
    for (std::size_t at = 0; at < stream.size(); at += receive) {
      auto result = decoder.append(base::ByteView(stream).subspan(at, std::min(receive, stream.size() - at)));
      ASSERT_TRUE(result);
      for (auto& body : *result) received.push_back(std::move(body));
    }
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(decoder.bufferedData().empty());
  }
  // An oversized prefix right after a large buffered unit drops it too.
  CompanionLengthPrefixedFrameDecoder decoder;
  // The unit has 70,004 bytes. The first 40,000 are buffered, and the remaining 30,004 complete it
  // in the same receive that brings the oversized prefix, so the finished body is not returned.
  const Bytes large = CompanionSecureFrameCodec::lengthPrefixed(Bytes(70'000, 0x2a)).value();
  ASSERT_TRUE(decoder.append(base::ByteView(large).first(40'000)));
  auto result = decoder.append(concat({Bytes(large.begin() + 40'000, large.end()), prefix(16'777'217)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CompanionSecureProtocolError::frameTooLarge());
  EXPECT_TRUE(decoder.bufferedData().empty());
}

}  // namespace
}  // namespace tandrel::protocol
