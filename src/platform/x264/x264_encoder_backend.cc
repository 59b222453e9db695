#include "platform/x264/x264_encoder_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <x264.h>

#include "base/log.h"
#include "platform/allocator/freed_memory.h"
#include "platform/process/short_scheduler_slice.h"

namespace tandrel::platform {
namespace {

using capture::H264CompressedSample;
using capture::H264CompressionSession;
using capture::H264EncoderBackend;
using capture::H264EncoderConfiguration;
using capture::H264EncoderError;
using capture::H264FormatDescription;
using capture::H264OutputCallback;
using capture::H264SessionOutput;
using capture::MediaTime;
using capture::PixelBuffer;
using capture::PixelFormat;

// x264 has no key-frame interval in time; idle screens send few frames.
constexpr std::chrono::seconds kMaximumKeyFrameIntervalDuration{10};
constexpr std::size_t kLengthPrefix = 4;

const base::Logger kLogger("encoder");

// Screen frames mostly change in part and whole frames cost x264 a fixed
// pass (half-pel planes, variance, weighting and scene-cut analysis) that
// outweighs the changed part: full-pel search (screens scroll by whole
// pixels), no adaptive quantisation, weighted prediction or scene cuts
// (key frames come on request and by interval). The average rate would
// otherwise lower the quantiser without limit on a picture where little
// changed, re-coding the unchanged rest toward lossless on every frame: with
// a floor the rest is skipped and a small change stays a small frame, to
// encode, send and decode.
constexpr std::string_view kLatencyOptions =
    "cabac=1:sliced-threads=1:rc-lookahead=0:sync-lookahead=0:subme=0:aq-mode=0:weightp=0:scenecut=0:b-adapt=0:"
    "qpmin=14";

bool applyLatencyOptions(x264_param_t& param) {
  std::string_view rest = kLatencyOptions;
  while (!rest.empty()) {
    const std::string_view option = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), option.size() + 1));
    const auto equals = option.find('=');
    const std::string name(option.substr(0, equals));
    const std::string value(option.substr(equals + 1));
    if (x264_param_parse(&param, name.c_str(), value.c_str()) != 0) return false;
  }
  return true;
}

void applyRate(x264_param_t& param, const H264EncoderConfiguration& configuration) {
  const std::int64_t kilobits = configuration.averageBitrate() / 1000;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = static_cast<int>(kilobits);
  // The ceiling: 1.5x the average within any one second. A buffer of one
  // second would let a window that opens on a full buffer carry twice the
  // ceiling; half a second keeps every window close to it.
  param.rc.i_vbv_max_bitrate = static_cast<int>(kilobits * 3 / 2);
  param.rc.i_vbv_buffer_size = static_cast<int>(kilobits * 3 / 4);
  param.i_fps_num = static_cast<std::uint32_t>(configuration.framesPerSecond());
  param.i_fps_den = 1;
  param.i_keyint_max = static_cast<int>(configuration.maximumKeyFrameInterval());
}

class X264CompressionSession final : public H264CompressionSession {
 public:
  X264CompressionSession(x264_t* encoder, int width, int height, H264OutputCallback output)
      : encoder_(encoder), width_(width), height_(height), output_(std::move(output)) {}
  ~X264CompressionSession() override { close(); }

  EncodeCall encodeFrame(const PixelBuffer& image, const MediaTime& presentationTime,
                         const MediaTime& duration, bool forceKeyFrame,
                         std::uint64_t token) override;
  std::int32_t reconfigure(const H264EncoderConfiguration& configuration) override;
  void invalidate(std::function<void()> finished) override {
    close();
    finished();
  }

 private:
  // x264's frames are most of a stream's memory, and freed inside the heap
  // they stay resident between the next session's blocks: streams that
  // restart (a device reconnecting, a display change) would pile them up
  // until the app next settles. So they go back as the session closes, on
  // the engine's queue.
  void close() {
    if (!encoder_) return;
    x264_encoder_close(encoder_);
    encoder_ = nullptr;
    returnFreedHeapPages();
  }

  x264_t* encoder_;
  const int width_;
  const int height_;
  const H264OutputCallback output_;
  std::int64_t lastInputPts_ = 0;
  std::optional<std::chrono::nanoseconds> lastKeyFrameTime_;
  std::vector<base::Bytes> parameterSets_;  // the newest SPS and PPS
};

H264CompressionSession::EncodeCall X264CompressionSession::encodeFrame(
    const PixelBuffer& image, const MediaTime& presentationTime, const MediaTime& duration,
    bool forceKeyFrame, std::uint64_t token) {
  if (!encoder_) return {capture::kH264StatusNoSession, 0};
  if (image.width() != width_ || image.height() != height_) {
    return {capture::kH264StatusParameterError, 0};
  }
  const std::optional<std::chrono::nanoseconds> time = presentationTime.nanoseconds();
  if (time && lastKeyFrameTime_ && *time - *lastKeyFrameTime_ >= kMaximumKeyFrameIntervalDuration) {
    forceKeyFrame = true;
  }

  x264_picture_t input;
  x264_picture_init(&input);
  input.img.i_csp = image.format() == PixelFormat::nv12 ? X264_CSP_NV12 : X264_CSP_I420;
  input.img.i_plane = image.planeCount();
  for (int i = 0; i < image.planeCount(); ++i) {
    input.img.plane[i] = image.plane(i).data;
    input.img.i_stride[i] = static_cast<int>(image.plane(i).stride);
  }
  input.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // x264 wants strictly rising timestamps; the sample keeps the real ones.
  lastInputPts_ = std::max(lastInputPts_ + 1, time ? time->count() : lastInputPts_ + 1);
  input.i_pts = lastInputPts_;

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t picture;
  const int size = x264_encoder_encode(encoder_, &nals, &nalCount, &input, &picture);
  if (size < 0) return {size, 0};
  if (size == 0) return {0, capture::kH264InfoFrameDropped};

  H264CompressedSample sample;
  sample.data = base::Bytes();
  sample.data->reserve(static_cast<std::size_t>(size));
  std::vector<base::Bytes> keyFrameSets;
  for (int i = 0; i < nalCount; ++i) {
    const x264_nal_t& nal = nals[i];
    const auto length = static_cast<std::size_t>(nal.i_payload);
    if (length < kLengthPrefix) continue;
    if (nal.i_type == NAL_SPS || nal.i_type == NAL_PPS) {
      keyFrameSets.emplace_back(nal.p_payload + kLengthPrefix, nal.p_payload + length);
    } else if (nal.i_type != NAL_AUD) {
      sample.data->insert(sample.data->end(), nal.p_payload, nal.p_payload + length);
    }
  }
  if (!keyFrameSets.empty()) parameterSets_ = std::move(keyFrameSets);
  const bool isKeyFrame = picture.b_keyframe != 0;
  if (isKeyFrame && time) lastKeyFrameTime_ = *time;

  sample.format = H264FormatDescription{width_, height_, parameterSets_, 4};
  sample.notSync = !isKeyFrame;
  sample.presentationTime = presentationTime;
  sample.duration = duration;
  output_(H264SessionOutput{token, 0, 0, std::move(sample)});
  return {0, 0};
}

// x264 cannot move an average target once running, only the VBV ceiling and
// the frame rate: a lower rate takes hold at once through the ceiling, a
// higher one stays capped by the first average.
std::int32_t X264CompressionSession::reconfigure(const H264EncoderConfiguration& configuration) {
  if (!encoder_) return capture::kH264StatusNoSession;
  if (configuration.width() != width_ || configuration.height() != height_) {
    return capture::kH264StatusPropertyRefused;
  }
  x264_param_t param;
  x264_encoder_parameters(encoder_, &param);
  applyRate(param, configuration);
  return x264_encoder_reconfig(encoder_, &param);
}

class X264EncoderBackend final : public H264EncoderBackend {
 public:
  void makeSession(const H264EncoderConfiguration& configuration, bool lowLatency,
                   H264OutputCallback output, SessionCompletion completion) override;
};

void X264EncoderBackend::makeSession(const H264EncoderConfiguration& configuration,
                                     bool /*lowLatency: x264's zero-latency mode always is*/,
                                     H264OutputCallback output, SessionCompletion completion) {
  x264_param_t param;
  // superfast keeps CABAC, which ultrafast turns off.
  if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) {
    completion(base::unexpected(
        H264EncoderError::sessionCreationFailed(capture::kH264StatusParameterError)));
    return;
  }
  param.i_log_level = X264_LOG_NONE;
  param.i_width = static_cast<int>(configuration.width());
  param.i_height = static_cast<int>(configuration.height());
  param.i_csp = X264_CSP_NV12;
  applyRate(param, configuration);
  param.i_timebase_num = 1;
  param.i_timebase_den = MediaTime::kNanosecondTimescale;
  param.b_vfr_input = 0;
  param.i_bframe = 0;
  param.b_open_gop = 0;
  if (!applyLatencyOptions(param)) {
    completion(base::unexpected(
        H264EncoderError::propertyConfigurationFailed(capture::kH264StatusPropertyRefused)));
    return;
  }
  param.i_threads = x264SliceThreadCount(param.i_height);
  param.b_annexb = 0;
  param.b_repeat_headers = 1;
  param.b_aud = 0;
  param.vui.i_colorprim = 1;  // BT.709
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 1;
  param.vui.b_fullrange = 0;

  if (x264_param_apply_profile(&param, "high") < 0 &&
      x264_param_apply_profile(&param, "main") < 0) {
    completion(base::unexpected(
        H264EncoderError::propertyConfigurationFailed(capture::kH264StatusPropertyRefused)));
    return;
  }
  // On the engine's thread, before x264 starts its slice threads, which
  // inherit the slice.
  requestShortSchedulerSlice();
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) {
    kLogger.error("x264 did not open an encoder for " + std::to_string(param.i_width) + "x" +
                  std::to_string(param.i_height));
    completion(base::unexpected(
        H264EncoderError::sessionCreationFailed(capture::kH264StatusParameterError)));
    return;
  }
  completion(std::unique_ptr<H264CompressionSession>(std::make_unique<X264CompressionSession>(
      encoder, param.i_width, param.i_height, std::move(output))));
}

}  // namespace

int x264SliceThreadCount(int height) {
  constexpr int kRowsPerSlice = 12 * 16;
  constexpr int kMaximumThreads = 8;
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::clamp((height + kRowsPerSlice - 1) / kRowsPerSlice, 1,
                    std::min(cores, kMaximumThreads));
}

std::string_view x264LatencyOptions() { return kLatencyOptions; }

std::shared_ptr<capture::H264EncoderBackend> makeX264EncoderBackend() {
  return std::make_shared<X264EncoderBackend>();
}

}  // namespace tandrel::platform
