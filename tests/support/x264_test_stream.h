#pragma once

#include <string>
#include <vector>

#include "capture/h264_encoded_frame.h"
#include "protocol/companion_h264_frame.h"
#include "protocol/companion_stream_messages.h"

namespace tandrel::testing {

// `count` frames of a moving synthetic screen encoded by the real encoder on
// x264 at 30 frames per second, presentation times 1/30 s apart; the first
// is a key frame with its parameter sets.
std::vector<capture::H264EncodedFrame> encodeX264TestStream(int width, int height, int count);

// Annex B as a decoder reads it: the format's parameter sets, then the NAL
// units of each frame behind start codes. Empty when a payload is malformed.
std::string annexB(const protocol::CompanionH264Format& format, const std::vector<protocol::CompanionH264Frame>& frames);

}  // namespace tandrel::testing
