/*
 * Pins the JSON form of the stream request, tier cap command, frame receipt and H.264 format
 * messages. Samples built by fullRequest and commandWithSample are compared with exact text and
 * serve again at the end for the comparison with Python. Edit tables then start from one good
 * payload per type and say for each change whether decoding must still succeed. Together they
 * separate what the decoder refuses, such as wrong JSON types and numbers too wide for a field,
 * from odd values that fit the field and are passed on unchanged.
 */
#include "protocol/companion_stream_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "protocol/payload_record_checks.h"

namespace tandrel::protocol {
namespace {

using base::Json;
using namespace payload_checks;

// Plays two parts: as a sampleSequence it must survive a round trip, and as a roundTripSampleCount
// it must be refused, since that field ends at the signed 64-bit maximum.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Gives the optional fields values too, so that the expected text in RoundTripsEveryField holds
// all nine keys. The displayID is the top of the unsigned 32-bit range, which would turn negative
// if it passed through a signed 32-bit integer.
CompanionStreamRequest fullRequest() {
  return {
      .requestID = testRequestID(),
      .displayID = 4294967295u,
      .framesPerSecond = 60,
      .bitrate = 8'000'000,
      .usesServerVideoDefaults = true,
      .maximumWidth = 1920,
      .maximumHeight = 1080,
      .prefersBinaryVideoFrames = true,
      .maximumAdaptiveVideoTier = CompanionVideoTierCap::balanced,
  };
}

// The values probe number handling: sampleSequence lies beyond the signed 64-bit range,
// goodputSampleCount is negative, which its field allows, and 40.0 and 12000000.0 are whole
// doubles that must keep their ".0" when written.
CompanionVideoTierCapCommand commandWithSample() {
  return {.requestID = testRequestID(),
          .maximumTier = CompanionVideoTierCap::constrained,
          .networkSample = CompanionVideoNetworkSample{
              .sampleSequence = kU64Max,
              .roundTripP50Milliseconds = 12.5,
              .roundTripP95Milliseconds = 40.0,
              .receiveGoodputP50BitsPerSecond = 12000000.0,
              .receiveGoodputP95BitsPerSecond = 0.25,
              .roundTripSampleCount = 20,
              .goodputSampleCount = -3,
              .sampleWindowMilliseconds = 2000,
          }};
}

// The expected keys stand in alphabetical order, not in the order of the struct, so the order is
// part of the pinned form and a new field has to be put in its sorted place here.
TEST(CompanionStreamRequest, RoundTripsEveryField) {
  expectRoundTrip(fullRequest(), payload(R"({"bitrate":8000000,"displayID":4294967295,)"
                                   R"("framesPerSecond":60,"maximumAdaptiveVideoTier":"balanced",)"
                                   R"("maximumHeight":1080,"maximumWidth":1920,)"
                                   R"("prefersBinaryVideoFrames":true,"requestID":$ID,)"
                                   R"("usesServerVideoDefaults":true})"));
}

// The two Booleans differ from the optional fields. When absent they become false and are then
// written as false, while displayID, the size limits and the tier stay empty and get no key.
TEST(CompanionStreamRequest, MissingBooleansReadFalseAndAreWrittenBack) {
  auto request = decodes<CompanionStreamRequest>(
      payload(R"({"requestID":$ID,"framesPerSecond":30,"bitrate":2000000})"));
  // ASSERT ends the test on failure, because the lines below dereference the result and would have
  // no request to read. The decoder's own message is added to the report.
  ASSERT_TRUE(request.hasValue()) << request.error().message;
  EXPECT_FALSE(request->usesServerVideoDefaults);
  EXPECT_FALSE(request->prefersBinaryVideoFrames);
  EXPECT_FALSE(request->displayID);
  EXPECT_FALSE(request->maximumAdaptiveVideoTier);
  // Three keys came in and five go out, the two false Booleans being the new ones, so decoding and
  // encoding again does not always give back the text that was received.
  EXPECT_EQ(base::encodeJson(*request).value(),
            payload(R"({"bitrate":2000000,"framesPerSecond":30,"prefersBinaryVideoFrames":false,)"
                    R"("requestID":$ID,"usesServerVideoDefaults":false})"));
}

// For these two fields an explicit null counts as absent. That does not hold for required fields:
// StrictFields expects a null framesPerSecond to be refused.
TEST(CompanionStreamRequest, NullBooleansReadFalse) {
  auto request = decodes<CompanionStreamRequest>(
      payload(R"({"requestID":$ID,"framesPerSecond":30,"bitrate":1,)"
              R"("usesServerVideoDefaults":null,"prefersBinaryVideoFrames":null})"));
  ASSERT_TRUE(request.hasValue()) << request.error().message;
  EXPECT_FALSE(request->usesServerVideoDefaults);
  EXPECT_FALSE(request->prefersBinaryVideoFrames);
}

// A negative rate, a zero bitrate and a negative width all fit their signed fields, so they come
// back as -5, 0 and -1, neither clamped nor refused. A decoded request therefore says only that
// the types and widths were right.
TEST(CompanionStreamRequest, ValuesAreReadAsSent) {
  // No range checks here: the stream controller decides.
  auto request = decodes<CompanionStreamRequest>(
      payload(R"({"requestID":$ID,"framesPerSecond":-5,"bitrate":0,"maximumWidth":-1})"));
  ASSERT_TRUE(request.hasValue()) << request.error().message;
  EXPECT_EQ(request->framesPerSecond, -5);
  EXPECT_EQ(request->bitrate, 0);
  EXPECT_EQ(request->maximumWidth, -1);
}

// Limits are tested on both sides where it matters: displayID takes 4294967295 but not 4294967296,
// and framesPerSecond takes kI64Max but not 1 << 63, which is one more. The requestID must be an
// object with a rawValue, so the same UUID as bare text is refused. Tier names must match in case,
// whereas the hex digits of the UUID need not.
TEST(CompanionStreamRequest, StrictFields) {
  // A row holds a label, the JSON pointer of the place to change, the new value, or nullopt to
  // take the key out, and whether the result must decode. Rows do not build on each other: a
  // removed framesPerSecond is followed by rows for the same field that expect success.
  const PayloadEdit edits[] = {
      {"displayID u32 max", "/displayID", Json(4294967295u), true},
      {"displayID beyond 32 bits", "/displayID", Json(std::int64_t{4294967296}), false},
      {"displayID negative", "/displayID", Json(-1), false},
      {"displayID fraction", "/displayID", Json(1.5), false},
      {"displayID null", "/displayID", Json(nullptr), true},
      {"displayID as string", "/displayID", Json("1"), false},
      {"framesPerSecond missing", "/framesPerSecond", std::nullopt, false},
      {"framesPerSecond null", "/framesPerSecond", Json(nullptr), false},
      {"framesPerSecond i64 min", "/framesPerSecond", Json(kI64Min), true},
      {"framesPerSecond i64 max", "/framesPerSecond", Json(kI64Max), true},
      {"framesPerSecond beyond i64", "/framesPerSecond", Json(std::uint64_t{1} << 63), false},
      {"framesPerSecond fraction", "/framesPerSecond", Json(29.97), false},
      {"framesPerSecond Boolean", "/framesPerSecond", Json(true), false},
      {"bitrate missing", "/bitrate", std::nullopt, false},
      {"bitrate as string", "/bitrate", Json("8000000"), false},
      {"requestID missing", "/requestID", std::nullopt, false},
      {"requestID as bare UUID text", "/requestID", Json(std::string(kRequestIDText)), false},
      {"requestID rawValue not a UUID", "/requestID/rawValue", Json("not-a-uuid"), false},
      {"requestID rawValue lower case", "/requestID/rawValue",
       Json("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), true},
      {"usesServerVideoDefaults as string", "/usesServerVideoDefaults", Json("true"), false},
      {"usesServerVideoDefaults as number", "/usesServerVideoDefaults", Json(1), false},
      {"prefersBinaryVideoFrames as string", "/prefersBinaryVideoFrames", Json("false"), false},
      {"maximumWidth fraction", "/maximumWidth", Json(0.5), false},
      {"maximumHeight as string", "/maximumHeight", Json("1080"), false},
      {"tier constrained", "/maximumAdaptiveVideoTier", Json("constrained"), true},
      {"tier high", "/maximumAdaptiveVideoTier", Json("high"), true},
      {"tier capitalised", "/maximumAdaptiveVideoTier", Json("Balanced"), false},
      {"tier upper case", "/maximumAdaptiveVideoTier", Json("HIGH"), false},
      {"tier unknown", "/maximumAdaptiveVideoTier", Json("ultra"), false},
      {"tier as number", "/maximumAdaptiveVideoTier", Json(1), false},
      {"tier null", "/maximumAdaptiveVideoTier", Json(nullptr), true},
      {"extra key", "/futureField", Json::object({{"a", 1}}), true},
  };
  // The starting payload fills all the fields and is valid by itself, so a refusal can be put down
  // to the one change its row makes. Keep it valid when adding a required field, or the rows that
  // expect success will fail and those that expect refusal will prove nothing.
  expectEdits<CompanionStreamRequest>(
      payload(R"({"requestID":$ID,"displayID":1,"framesPerSecond":60,"bitrate":8000000,)"
              R"("usesServerVideoDefaults":true,"maximumWidth":1920,"maximumHeight":1080,)"
              R"("prefersBinaryVideoFrames":false,"maximumAdaptiveVideoTier":"balanced"})"),
      edits);
}

// The flag does not make the rates optional. Both payloads set it and leave out one rate,
// framesPerSecond in the first and bitrate in the second, and both must be refused, so a sender
// has to supply the two numbers even when it asks for server defaults.
TEST(CompanionStreamRequest, RatesRequiredEvenWithServerDefaults) {
  EXPECT_FALSE(decodes<CompanionStreamRequest>(
                   payload(R"({"requestID":$ID,"bitrate":1,"usesServerVideoDefaults":true})"))
                   .hasValue());
  EXPECT_FALSE(decodes<CompanionStreamRequest>(
                   payload(R"({"requestID":$ID,"framesPerSecond":1,"usesServerVideoDefaults":true})"))
                   .hasValue());
}

// All four texts are valid JSON, so the refusal has to come from the record decoder and not from
// the parser. A null is accepted for an optional member but not for the whole message.
TEST(CompanionStreamRequest, RefusesNonObjects) {
  for (const char* text : {"[]", "null", "\"startStream\"", "1"}) {
    // Adds the input to a failure report, which otherwise would not show which pass of the loop
    // went wrong.
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodes<CompanionStreamRequest>(text).hasValue());
  }
}

// These strings are the wire form of the enum. Changing one breaks peers that still send or expect
// the old spelling, even if the C++ names stay consistent.
TEST(CompanionVideoTierCap, TravelsAsCaseName) {
  expectCaseNames<CompanionVideoTierCap>({{"constrained", CompanionVideoTierCap::constrained},
                                          {"balanced", CompanionVideoTierCap::balanced},
                                          {"high", CompanionVideoTierCap::high}});
}

TEST(CompanionVideoTierCapCommand, RoundTrips) {
  // The sequence number must be written digit for digit. Passing it through a signed 64-bit
  // integer would give -1, and through a double it would be rounded up to 18446744073709551616.
  expectRoundTrip(commandWithSample(),
                  payload(R"({"maximumTier":"constrained","networkSample":{"goodputSampleCount":-3,)"
                          R"("receiveGoodputP50BitsPerSecond":12000000.0,)"
                          R"("receiveGoodputP95BitsPerSecond":0.25,"roundTripP50Milliseconds":12.5,)"
                          R"("roundTripP95Milliseconds":40.0,"roundTripSampleCount":20,)"
                          R"("sampleSequence":18446744073709551615,"sampleWindowMilliseconds":2000},)"
                          R"("requestID":$ID})"));

  // Without a sample the networkSample key is left out altogether and not written as null,
  // although the decoder accepts both forms.
  CompanionVideoTierCapCommand bare{.requestID = testRequestID(),
                                    .maximumTier = CompanionVideoTierCap::high};
  expectRoundTrip(bare, payload(R"({"maximumTier":"high","requestID":$ID})"));
}

// Inside a sample the four percentiles are optional, but the sequence, both counts and the window
// are required even when they are 0. An absent percentile is empty, not 0, so a reader must test
// each one before using it.
TEST(CompanionVideoTierCapCommand, SampleWithoutPercentilesReadsThemEmpty) {
  auto command = decodes<CompanionVideoTierCapCommand>(payload(
      R"({"requestID":$ID,"maximumTier":"balanced","networkSample":{"sampleSequence":7,)"
      R"("roundTripSampleCount":0,"goodputSampleCount":0,"sampleWindowMilliseconds":0}})"));
  ASSERT_TRUE(command.hasValue()) << command.error().message;
  // The sample is optional within the command, so its presence has to be settled before the
  // reference below is bound to it.
  ASSERT_TRUE(command->networkSample);
  const auto& sample = *command->networkSample;
  EXPECT_EQ(sample.sampleSequence, 7u);
  EXPECT_FALSE(sample.roundTripP50Milliseconds);
  EXPECT_FALSE(sample.roundTripP95Milliseconds);
  EXPECT_FALSE(sample.receiveGoodputP50BitsPerSecond);
  EXPECT_FALSE(sample.receiveGoodputP95BitsPerSecond);
}

// The JSON integer -5 is read into a double field as -5.0, and a negative round trip time is not
// refused.
TEST(CompanionVideoTierCapCommand, SampleValuesAreReadAsSent) {
  auto command = decodes<CompanionVideoTierCapCommand>(payload(
      R"({"requestID":$ID,"maximumTier":"balanced","networkSample":{"sampleSequence":1,)"
      R"("roundTripP95Milliseconds":-5,"roundTripSampleCount":1,"goodputSampleCount":1,)"
      R"("sampleWindowMilliseconds":1}})"));
  ASSERT_TRUE(command.hasValue()) << command.error().message;
  EXPECT_EQ(command->networkSample->roundTripP95Milliseconds, -5.0);
}

// A fault in a nested field refuses the whole command; the sample is not quietly dropped. Only
// taking networkSample out or setting it to null gives a command without one. The sequence and the
// window refuse -1, unlike goodputSampleCount, which makes the round trip at -3 above.
TEST(CompanionVideoTierCapCommand, StrictFields) {
  // Percentiles take JSON numbers of either kind, so the integer 7 passes, but the text "7" and a
  // Boolean do not. The counts are signed 64-bit, so kU64Max is too large for
  // roundTripSampleCount.
  const PayloadEdit edits[] = {
      {"no sample", "/networkSample", std::nullopt, true},
      {"null sample", "/networkSample", Json(nullptr), true},
      {"sample not an object", "/networkSample", Json::array(), false},
      {"maximumTier missing", "/maximumTier", std::nullopt, false},
      {"maximumTier capitalised", "/maximumTier", Json("Constrained"), false},
      {"goodputSampleCount missing", "/networkSample/goodputSampleCount", std::nullopt, false},
      {"roundTripSampleCount missing", "/networkSample/roundTripSampleCount", std::nullopt, false},
      {"sampleSequence missing", "/networkSample/sampleSequence", std::nullopt, false},
      {"sampleWindowMilliseconds missing", "/networkSample/sampleWindowMilliseconds", std::nullopt,
       false},
      {"sampleSequence negative", "/networkSample/sampleSequence", Json(-1), false},
      {"sampleSequence fraction", "/networkSample/sampleSequence", Json(2.5), false},
      {"sampleWindowMilliseconds negative", "/networkSample/sampleWindowMilliseconds", Json(-1),
       false},
      {"roundTripSampleCount beyond i64", "/networkSample/roundTripSampleCount", Json(kU64Max),
       false},
      {"percentile as integer", "/networkSample/roundTripP50Milliseconds", Json(7), true},
      {"percentile as string", "/networkSample/roundTripP50Milliseconds", Json("7"), false},
      {"percentile Boolean", "/networkSample/receiveGoodputP95BitsPerSecond", Json(false), false},
      {"percentile null", "/networkSample/receiveGoodputP50BitsPerSecond", Json(nullptr), true},
      {"extra key in sample", "/networkSample/jitter", Json(3), true},
  };
  // The percentiles here mix integer, fraction and exponent forms, 10, 20.5 and 1e6, and all of
  // them must be readable as doubles for the rows that expect success to hold.
  expectEdits<CompanionVideoTierCapCommand>(
      payload(R"({"requestID":$ID,"maximumTier":"high","networkSample":{"sampleSequence":9,)"
              R"("roundTripP50Milliseconds":10,"roundTripP95Milliseconds":20.5,)"
              R"("receiveGoodputP50BitsPerSecond":1e6,"receiveGoodputP95BitsPerSecond":2e6,)"
              R"("roundTripSampleCount":4,"goodputSampleCount":5,"sampleWindowMilliseconds":1000}})"),
      edits);
}

// JSON has no way to write infinity, so encoding must report an error. Code that computes
// percentiles therefore has to check the result of encodeJson before sending it.
TEST(CompanionVideoTierCapCommand, NonFinitePercentileIsNotWritten) {
  CompanionVideoTierCapCommand command{
      .requestID = testRequestID(),
      .maximumTier = CompanionVideoTierCap::high,
      .networkSample = CompanionVideoNetworkSample{
          .roundTripP50Milliseconds = std::numeric_limits<double>::infinity()}};
  EXPECT_FALSE(base::encodeJson(command).hasValue());
}

// The only field is a required signed 64-bit integer. The minimum makes the round trip, while
// 9223372036854775808, one above the maximum, is refused, as are a fraction, text, null and an
// empty object.
TEST(CompanionVideoFrameReceipt, ReadsIntegerTimesOnly) {
  expectRoundTrip(CompanionVideoFrameReceipt{kI64Min}, R"({"presentationTimeValue":-9223372036854775808})");
  // Unknown members, here a string and an array, are skipped and leave the time value as it was.
  auto withExtras =
      decodes<CompanionVideoFrameReceipt>(R"({"presentationTimeValue":42,"frame":"x","n":[1]})");
  ASSERT_TRUE(withExtras.hasValue());
  EXPECT_EQ(withExtras->presentationTimeValue, 42);
  for (const char* text : {R"({"presentationTimeValue":1.5})", R"({"presentationTimeValue":"1"})",
                           R"({"presentationTimeValue":null})", R"({})",
                           R"({"presentationTimeValue":9223372036854775808})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodes<CompanionVideoFrameReceipt>(text).hasValue());
  }
}

// An empty list is still written, as []. Leaving the key out would produce a message that the
// decoder refuses, as the first row of StrictFields shows.
TEST(CompanionH264Format, WritesParameterSetsEvenWhenEmpty) {
  expectRoundTrip(CompanionH264Format{.width = 1920, .height = 1080, .nalUnitHeaderLength = 4},
                  R"({"height":1080,"nalUnitHeaderLength":4,"parameterSets":[],"width":1920})");
  // Each set travels as Base64 of its raw bytes. The four bytes 67 42 c0 1f make one full group of
  // three and a remainder of one, hence "Z0LAHw==" with two padding characters. The empty third
  // set keeps its place in the list.
  expectRoundTrip(
      CompanionH264Format{.width = 2,
                          .height = 3,
                          .parameterSets = {{0x67, 0x42, 0xc0, 0x1f}, {0x68, 0xce, 0x3c, 0x80}, {}},
                          .nalUnitHeaderLength = 4},
      R"({"height":3,"nalUnitHeaderLength":4,"parameterSets":["Z0LAHw==","aM48gA==",""],"width":2})");
}

// Base64 must use the standard alphabet and full padding: "Z0LAHw==" passes, but with one or both
// padding characters cut, or with the "-" and "_" of the URL-safe alphabet, it is refused. One bad
// entry refuses the whole message, whether it is the first or the second.
TEST(CompanionH264Format, StrictFields) {
  const PayloadEdit edits[] = {
      {"parameterSets missing", "/parameterSets", std::nullopt, false},
      {"parameterSets null", "/parameterSets", Json(nullptr), false},
      {"parameterSets not an array", "/parameterSets", Json("Z0LAHw=="), false},
      {"parameter set not Base64", "/parameterSets/1", Json("Z0LAHw="), false},
      {"parameter set unpadded", "/parameterSets/0", Json("Z0LAHw"), false},
      {"parameter set URL-safe alphabet", "/parameterSets/0", Json("-_-_"), false},
      {"parameter set as number", "/parameterSets/0", Json(5), false},
      {"width missing", "/width", std::nullopt, false},
      {"height fraction", "/height", Json(1080.5), false},
      {"nalUnitHeaderLength missing", "/nalUnitHeaderLength", std::nullopt, false},
  };
  // The text is used without payload(), since this message carries no request ID and there is no
  // $ID to fill in.
  expectEdits<CompanionH264Format>(
      R"({"width":1,"height":1,"parameterSets":["Z0LAHw==","aM48gA=="],"nalUnitHeaderLength":4})",
      edits);
}

// Doubles are where two JSON writers most easily differ. Python writes 1e-07 and 1e+21 for the
// first two percentiles, gives 0.1 in its shortest digits and keeps the sign of -0.0, so the C++
// writer has to follow the same habits.
TEST(CompanionStreamMessages, WriterMatchesPython) {
  expectPythonWritesTheSame(
      fullRequest(), commandWithSample(), CompanionVideoFrameReceipt{kI64Max},
      CompanionH264Format{.width = 1, .height = 1, .parameterSets = {{0x67, 0x42}}, .nalUnitHeaderLength = 4},
      CompanionVideoNetworkSample{.roundTripP50Milliseconds = 1e-7,
                                  .roundTripP95Milliseconds = 1e21,
                                  .receiveGoodputP50BitsPerSecond = 0.1,
                                  .receiveGoodputP95BitsPerSecond = -0.0});
}

}  // namespace
}  // namespace tandrel::protocol
