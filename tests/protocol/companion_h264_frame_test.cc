/*
 * Checks the JSON form of an H.264 frame record: its Base64 picture data, its timing integers, its
 * key frame flag and an optional ID of an applied input. One sample value and one matching text
 * serve both tests, so a change to either must be made in the other too.
 */
#include "protocol/companion_h264_frame.h"

#include <gtest/gtest.h>

#include "payload_record_checks.h"

namespace tandrel::protocol {
namespace {

using payload_checks::expectEdits;
using payload_checks::expectRoundTrip;
using payload_checks::payload;
using payload_checks::PayloadEdit;
using payload_checks::testRequestID;

// Keys are in sorted order, as the writer emits them. $ID is a placeholder, so the text must go
// through payload() before use.
constexpr const char* kFrame =
    R"({"appliedInputRequestID":$ID,"avccPayload":"AAAAAmWI","durationTimeScale":600,"durationValue":20,)"
    R"("isKeyFrame":true,"presentationTimeScale":600,"presentationTimeValue":-3000})";

CompanionH264Frame sample() {
  CompanionH264Frame frame;
  // An AVCC unit: the four-byte big-endian length 2, then two NAL bytes. 0x65 & 0x1f is 5, the IDR
  // slice type, which agrees with isKeyFrame.
  frame.avccPayload = {0x00, 0x00, 0x00, 0x02, 0x65, 0x88};
  frame.presentationTimeValue = -3000;
  frame.presentationTimeScale = 600;
  frame.durationValue = 20;
  frame.durationTimeScale = 600;
  frame.isKeyFrame = true;
  frame.appliedInputRequestID = testRequestID();
  return frame;
}

TEST(CompanionH264Frame, RoundTripsWithAndWithoutAppliedInput) {
  expectRoundTrip(sample(), payload(kFrame));
  CompanionH264Frame withoutInput = sample();
  withoutInput.appliedInputRequestID.reset();
  withoutInput.avccPayload.clear();
  // The optional ID vanishes from the text, but the required payload stays as an empty string.
  // There is no $ID here, so payload() is not needed.
  expectRoundTrip(withoutInput,
                  R"({"avccPayload":"","durationTimeScale":600,"durationValue":20,"isKeyFrame":true,)"
                  R"("presentationTimeScale":600,"presentationTimeValue":-3000})");
}

TEST(CompanionH264Frame, ReadingChecksTypesAndRanges) {
  // Time scales must fit a signed 32-bit integer, so 2147483647 reads and 2147483648 does not.
  // "AAAAAmW" is one character short of a full Base64 group.
  const PayloadEdit edits[] = {
      {"applied input null", "/appliedInputRequestID", nullptr, true},
      {"applied input missing", "/appliedInputRequestID", std::nullopt, true},
      {"applied input as bare text", "/appliedInputRequestID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"payload missing", "/avccPayload", std::nullopt, false},
      {"payload null", "/avccPayload", nullptr, false},
      {"payload not Base64", "/avccPayload", "AAAAAmW", false},
      {"time scale at i32 max", "/presentationTimeScale", 2147483647, true},
      {"time scale over i32", "/presentationTimeScale", 2147483648LL, false},
      {"duration scale under i32", "/durationTimeScale", -2147483649LL, false},
      {"time value fraction", "/presentationTimeValue", 1.5, false},
      {"duration value as text", "/durationValue", "20", false},
      {"key frame as number", "/isKeyFrame", 1, false},
      {"key frame missing", "/isKeyFrame", std::nullopt, false},
      {"unknown key", "/extra", "ignored", true},
  };
  expectEdits<CompanionH264Frame>(payload(kFrame), edits);
}

}  // namespace
}  // namespace tandrel::protocol
