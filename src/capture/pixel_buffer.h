#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tandrel::capture {

// 8-bit 4:2:0 layouts the encoder reads: NV12 (Y plane, interleaved CbCr
// plane) and I420 (Y, Cb, Cr planes). Colours are BT.709, limited range.
enum class PixelFormat { nv12, i420 };

// One captured image. Planes are addressed by pointer and stride in bytes;
// chroma planes have (height + 1) / 2 rows. The bytes belong to whoever made
// the buffer (a capture pool slot or `allocate`); holding the shared_ptr keeps
// them, which is how a frame inside the encoder keeps its capture surface.
class PixelBuffer {
 public:
  struct Plane {
    std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
  };

  // A buffer with its own zeroed storage and tight strides.
  static std::shared_ptr<PixelBuffer> allocate(PixelFormat format, int width, int height);

  // Wraps planes owned elsewhere; `keepAlive` holds their owner.
  PixelBuffer(PixelFormat format, int width, int height, std::array<Plane, 3> planes,
              std::shared_ptr<void> keepAlive);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const { return format_ == PixelFormat::nv12 ? 2 : 3; }
  const Plane& plane(int index) const { return planes_[static_cast<std::size_t>(index)]; }
  int chromaHeight() const { return (height_ + 1) / 2; }

 private:
  PixelFormat format_;
  int width_;
  int height_;
  std::array<Plane, 3> planes_;
  std::shared_ptr<void> keepAlive_;
};

}  // namespace tandrel::capture
