/*
 * Checks copyOutput, which turns a compressed sample from the encoder into one of three outcomes
 * held in a variant: not ready, failed with a status, or an encoded frame. The tests start from a
 * usable fake key frame, change parts of it and look at what comes back. A request ID given to the
 * call travels on in the frame.
 */
#include "capture/h264_output_copy.h"

#include <gtest/gtest.h>

#include "fakes/capture/fake_h264_encoder_backend.h"

namespace tandrel::capture {
namespace {

// 90 ticks of 1/30 s, that is three seconds.
const MediaTime kTime{90, 30, MediaTime::kValid, 0};

// Makes a new sample on each call, so a change made for one row does not reach the next.
H264CompressedSample keySample() { return testing::makeFakeSample(true, kTime, 1280, 720); }

// A missing buffer or format counts as not ready, just like the flag, but a buffer that is present
// and empty is a failure with a status.
TEST(H264OutputCopy, OutcomesOfAnUnusableSample) {
  struct Case {
    const char* name;
    void (*spoil)(H264CompressedSample&);
    bool notReady;  // otherwise a failure with -12704
  } cases[] = {
      {"data not ready", [](H264CompressedSample& s) { s.isDataReady = false; }, true},
      {"no data buffer", [](H264CompressedSample& s) { s.data.reset(); }, true},
      {"no format", [](H264CompressedSample& s) { s.format.reset(); }, true},
      {"empty data", [](H264CompressedSample& s) { s.data->clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264CompressedSample sample = keySample();
    c.spoil(sample);
    H264OutputCopy copy = copyOutput(sample, std::nullopt);
    if (c.notReady) {
      EXPECT_TRUE(std::holds_alternative<H264OutputCopy::NotReady>(copy.result));
    } else {
      // Asserted because std::get throws when the variant holds another outcome.
      ASSERT_TRUE(std::holds_alternative<H264OutputCopy::Failed>(copy.result));
      EXPECT_EQ(std::get<H264OutputCopy::Failed>(copy.result).status, -12704);
    }
  }
}

// The attachment is phrased in the negative: only notSync true makes an ordinary frame, while
// false or no attachment means a key frame. An ordinary frame carries no parameter sets even if
// the format has them. The sets are all or nothing: with {0x67, 1} and an empty second set, the
// first is dropped too, yet the frame remains a key frame.
TEST(H264OutputCopy, KeyFrameFlagAndParameterSets) {
  struct Case {
    const char* name;
    std::optional<bool> notSync;
    // No value stands for a failed query, an empty inner entry for a single set that could not be
    // read.
    std::optional<std::vector<base::Bytes>> parameterSets;
    bool keyFrame;
    std::size_t setCount;
  } cases[] = {
      {"no attachment is a key frame", std::nullopt, {{{0x67, 1}, {0x68, 2}}}, true, 2},
      {"not-sync false", false, {{{0x67, 1}, {0x68, 2}}}, true, 2},
      {"not-sync true", true, {{{0x67, 1}, {0x68, 2}}}, false, 0},
      {"query failed", std::nullopt, std::nullopt, true, 0},
      {"one set unreadable: none", std::nullopt, {{{0x67, 1}, {}}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264CompressedSample sample = keySample();
    sample.notSync = c.notSync;
    sample.format->parameterSets = c.parameterSets;
    H264OutputCopy copy = copyOutput(sample, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<H264EncodedFrame>(copy.result));
    const auto& frame = std::get<H264EncodedFrame>(copy.result);
    EXPECT_EQ(frame.isKeyFrame, c.keyFrame);
    EXPECT_EQ(frame.parameterSets.size(), c.setCount);
    if (c.setCount == 2) {
      EXPECT_EQ(frame.parameterSets[0], (base::Bytes{0x67, 1}));
    }
  }
}

TEST(H264OutputCopy, CopiesPayloadTimesSizeAndRequest) {
  H264CompressedSample sample = keySample();
  sample.format->nalUnitHeaderLength.reset();
  // A random ID, so that equality below can only come from passing it through.
  const auto request = protocol::CompanionRequestID::random();
  H264OutputCopy copy = copyOutput(sample, request);
  const auto& frame = std::get<H264EncodedFrame>(copy.result);
  // Compared with the sample after the call, which also shows that its data was copied and not
  // moved out.
  EXPECT_EQ(frame.avccPayload, *sample.data);
  EXPECT_EQ(frame.presentationTime, kTime);
  EXPECT_EQ(frame.duration, sample.duration);
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(frame.height, 720);
  EXPECT_EQ(frame.nalUnitHeaderLength, 4);  // the default when none is reported
  EXPECT_EQ(frame.appliedInputRequestID, request);

  // A length that is reported takes the place of the default 4.
  sample.format->nalUnitHeaderLength = 2;
  EXPECT_EQ(std::get<H264EncodedFrame>(copyOutput(sample, std::nullopt).result).nalUnitHeaderLength,
            2);
}

}  // namespace
}  // namespace tandrel::capture
