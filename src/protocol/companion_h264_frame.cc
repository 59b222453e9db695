#include "protocol/companion_h264_frame.h"

namespace tandrel::base {

using protocol::CompanionH264Frame;
using protocol::CompanionRequestID;

CompanionH264Frame JsonCodec<CompanionH264Frame>::read(const Json& value) {
  ObjectReader reader(value, "a video frame object");
  CompanionH264Frame out;
  out.avccPayload = reader.required<Bytes>("avccPayload");
  out.presentationTimeValue = reader.required<std::int64_t>("presentationTimeValue");
  out.presentationTimeScale = reader.required<std::int32_t>("presentationTimeScale");
  out.durationValue = reader.required<std::int64_t>("durationValue");
  out.durationTimeScale = reader.required<std::int32_t>("durationTimeScale");
  out.isKeyFrame = reader.required<bool>("isKeyFrame");
  out.appliedInputRequestID = reader.optional<CompanionRequestID>("appliedInputRequestID");
  return out;
}

Json JsonCodec<CompanionH264Frame>::write(const CompanionH264Frame& value) {
  return ObjectWriter()
      .set("avccPayload", value.avccPayload)
      .set("presentationTimeValue", value.presentationTimeValue)
      .set("presentationTimeScale", value.presentationTimeScale)
      .set("durationValue", value.durationValue)
      .set("durationTimeScale", value.durationTimeScale)
      .set("isKeyFrame", value.isKeyFrame)
      .setOptional("appliedInputRequestID", value.appliedInputRequestID)
      .take();
}

}  // namespace tandrel::base
