/*
 * Rewrites length-prefixed H.264 units as Annex B, decodes them with libavcodec and averages a 16
 * by 16 patch of the luma plane. setFormat only stores the parameter sets; the next decode sends
 * them once, ahead of its unit, so setFormat must come before the first unit that needs them. The
 * calls share one context, frame and packet, so they must not overlap.
 */
#include "latency/h264_luma_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>

namespace tandrel::bench {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr int kSquare = 16;

void appendAnnexB(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit, unit + size);
}

}  // namespace

H264LumaProbe::H264LumaProbe(double x, double y) : x_(x), y_(y) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return;
  context_ = avcodec_alloc_context3(codec);
  // Slice threads add no delay, frame threads would hold pictures back.
  context_->thread_type = FF_THREAD_SLICE;
  context_->thread_count = 0;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context_, codec, nullptr) != 0) avcodec_free_context(&context_);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

H264LumaProbe::~H264LumaProbe() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

void H264LumaProbe::setFormat(const std::vector<base::Bytes>& parameterSets, std::int64_t nalUnitHeaderLength) {
  parameterSets_.clear();
  for (const base::Bytes& set : parameterSets) appendAnnexB(parameterSets_, set.data(), set.size());
  // At least 1, so the loop in decode always moves forward.
  lengthWidth_ = std::clamp<std::int64_t>(nalUnitHeaderLength, 1, 4);
}

std::optional<int> H264LumaProbe::decode(base::ByteView avcc) {
  if (context_ == nullptr) return std::nullopt;
  std::vector<std::uint8_t> annexB;
  annexB.swap(parameterSets_);
  const auto width = static_cast<std::size_t>(lengthWidth_);
  for (std::size_t at = 0; at + width <= avcc.size();) {
    std::size_t length = 0;
    // Big-endian: with a width of 4, the bytes 0, 0, 1, 44 give 300.
    for (std::size_t index = 0; index < width; ++index) length = (length << 8) | avcc[at + index];
    at += width;
    // Subtracting keeps a huge length from overflowing the sum; a cut-off unit ends the loop, and
    // those before it are still submitted.
    if (length > avcc.size() - at) break;
    appendAnnexB(annexB, avcc.data() + at, length);
    at += length;
  }
  if (!submit(annexB)) return std::nullopt;
  return receive();
}

bool H264LumaProbe::submit(const std::vector<std::uint8_t>& annexB) {
  // The packet's buffer has the padding libavcodec may read past the data, which the vector lacks.
  if (av_new_packet(packet_, static_cast<int>(annexB.size())) != 0) return false;
  std::copy(annexB.begin(), annexB.end(), packet_->data);
  const int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  return sent == 0;
}

std::optional<int> H264LumaProbe::receive() {
  std::optional<int> luma;
  while (avcodec_receive_frame(context_, frame_) == 0) {
    // The square starts at the point and is pulled inside: in a 1920 wide picture, x_ 0.5 gives
    // 960 and 1.0 gives 1904.
    const int left = std::clamp(static_cast<int>(x_ * frame_->width), 0, std::max(0, frame_->width - kSquare));
    const int top = std::clamp(static_cast<int>(y_ * frame_->height), 0, std::max(0, frame_->height - kSquare));
    long sum = 0;
    for (int row = 0; row < kSquare; ++row) {
      const std::uint8_t* line = frame_->data[0] + static_cast<std::ptrdiff_t>(top + row) * frame_->linesize[0];
      for (int column = 0; column < kSquare; ++column) sum += line[left + column];
    }
    // If several pictures come out, the last one's mean is returned.
    luma = static_cast<int>(sum / (kSquare * kSquare));
    av_frame_unref(frame_);
  }
  return luma;
}

}  // namespace tandrel::bench
