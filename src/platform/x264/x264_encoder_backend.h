#pragma once

#include <memory>
#include <string_view>

#include "capture/h264_encoder_backend.h"

namespace tandrel::platform {

// Compression sessions on libx264, tuned for interactive screen video: no
// B-frames, no lookahead, slice threads, CABAC, High profile, average bitrate
// with a VBV ceiling of 1.5x the average over one second, an IDR at least
// every max(1, 10 x fps) frames and whenever 10 s have passed since the last.
// Output is AVCC with 4-byte lengths; SPS and PPS go to the parameter sets.
std::shared_ptr<capture::H264EncoderBackend> makeX264EncoderBackend();

// Slice threads for a picture height: about a dozen macroblock rows each, at
// most 8 and never more than the machine's cores. More slices cost more sync
// and bits than they save once a machine is busy.
int x264SliceThreadCount(int height);

// What the sessions set on x264's superfast preset with its zerolatency
// tune, in x264's own "name=value:..." form, so that a comparison with
// ffmpeg's libx264 can pass the same.
std::string_view x264LatencyOptions();

}  // namespace tandrel::platform
