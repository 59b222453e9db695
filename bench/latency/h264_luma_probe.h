#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tandrel::bench {

// Decodes the companion's video with libavcodec (no frame threads, low
// delay, so every access unit comes out as it goes in; the picture's slices
// on threads of their own, as a device's decoder would use its cores) and
// reads the mean luma of a small square of the picture, placed as a
// fraction of its size.
class H264LumaProbe {
 public:
  H264LumaProbe(double x, double y);
  H264LumaProbe(const H264LumaProbe&) = delete;
  H264LumaProbe& operator=(const H264LumaProbe&) = delete;
  ~H264LumaProbe();

  bool opened() const { return context_ != nullptr; }
  // The parameter sets of a videoFormat message and its length width.
  void setFormat(const std::vector<base::Bytes>& parameterSets, std::int64_t nalUnitHeaderLength);
  // One access unit in AVCC form; the luma (0-255) of the picture it
  // decodes to, none when it gave no picture.
  std::optional<int> decode(base::ByteView avcc);

 private:
  bool submit(const std::vector<std::uint8_t>& annexB);
  std::optional<int> receive();

  const double x_, y_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> parameterSets_;  // Annex B, sent before the next unit
  std::int64_t lengthWidth_ = 4;
};

}  // namespace tandrel::bench
