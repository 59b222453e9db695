/*
 * Converts an encoded video frame to and from its JSON form through a single field table.
 */
#include "protocol/companion_h264_frame.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using Frame = protocol::CompanionH264Frame;
// Times stay integer pairs to avoid rounding: value 3000 with scale 600 is 5 seconds. Each value
// needs its own scale.
constexpr auto kFrame = recordFields<Frame>(
    "a video frame object", required("avccPayload", &Frame::avccPayload),
    required("presentationTimeValue", &Frame::presentationTimeValue),
    required("presentationTimeScale", &Frame::presentationTimeScale),
    required("durationValue", &Frame::durationValue),
    required("durationTimeScale", &Frame::durationTimeScale),
    required("isKeyFrame", &Frame::isKeyFrame),
    optional("appliedInputRequestID", &Frame::appliedInputRequestID));

TANDREL_JSON_RECORD_CODEC(Frame, kFrame)

}  // namespace tandrel::base
