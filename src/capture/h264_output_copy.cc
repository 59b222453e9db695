/*
 * Turns one compressed sample into a frame holding its own copy of the payload, checking readiness
 * before emptiness so that missing data is NotReady and present but empty data is Failed.
 */
#include "capture/h264_output_copy.h"

namespace tandrel::capture {

H264OutputCopy copyOutput(const H264CompressedSample& sample,
                          std::optional<protocol::CompanionRequestID> appliedInputRequestID) {
  if (!sample.isDataReady || !sample.data || !sample.format) return {H264OutputCopy::NotReady{}};
  if (sample.data->empty()) return {H264OutputCopy::Failed{kH264StatusEmptySample}};

  const H264FormatDescription& format = *sample.format;
  H264EncodedFrame frame;
  frame.avccPayload = *sample.data;
  // A sample without a notSync value counts as a key frame.
  frame.isKeyFrame = !sample.notSync.value_or(false);
  frame.width = format.width;
  frame.height = format.height;
  frame.nalUnitHeaderLength = format.nalUnitHeaderLength.value_or(4);
  if (frame.isKeyFrame && format.parameterSets) {
    // All or none: a device cannot start decoding from part of them.
    for (const base::Bytes& set : *format.parameterSets) {
      // Sets of 20, 0 and 8 bytes end as no parameter sets: the first is dropped again and the
      // third is not read.
      if (set.empty()) {
        frame.parameterSets.clear();
        break;
      }
      frame.parameterSets.push_back(set);
    }
  }
  frame.presentationTime = sample.presentationTime;
  frame.duration = sample.duration;
  frame.appliedInputRequestID = std::move(appliedInputRequestID);
  return {std::move(frame)};
}

}  // namespace tandrel::capture
