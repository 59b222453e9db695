/*
 * Turns ZRLE-compressed rectangles into plain pixels of four bytes each. decode inflates the
 * rectangle's bytes into plain_, then walks its tiles left to right and top to bottom, with one
 * Reader passed through all of them, since a tile's length is known only by decoding it. The zlib
 * stream lives as long as the decoder, so rectangles must be given in the order the server sent
 * them, with none left out.
 */
#include "storm/rfb_zrle.h"

#include <algorithm>
#include <array>

namespace tandrel::bench {
namespace {

constexpr int kTile = 64;
// Pixels travel without their unused fourth byte; put writes it back as 0.
constexpr std::size_t kCompressedPixel = 3;

// Reads the inflated bytes of one rectangle front to back.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool byte(std::uint8_t& out) {
    if (at_ >= bytes_.size()) return false;
    out = bytes_[at_++];
    return true;
  }
  bool pixel(std::uint32_t& out) {
    // at_ never passes the size, so this subtraction cannot wrap.
    if (bytes_.size() - at_ < kCompressedPixel) return false;
    out = std::uint32_t{bytes_[at_]} | (std::uint32_t{bytes_[at_ + 1]} << 8) | (std::uint32_t{bytes_[at_ + 2]} << 16);
    at_ += kCompressedPixel;
    return true;
  }
  // A run length: bytes of 255 continue it, and it counts from 1.
  bool runLength(std::size_t& out) {
    // Bytes 255 and 10 give 1 + 255 + 10 = 266.
    out = 1;
    for (std::uint8_t part = 255; part == 255;) {
      if (!byte(part)) return false;
      out += part;
    }
    return true;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

void put(std::vector<std::uint8_t>& pixels, std::size_t index, std::uint32_t value) {
  std::uint8_t* at = pixels.data() + index * 4;
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = 0;
}

bool decodeTile(Reader& in, int left, int top, int tileWidth, int tileHeight, int width,
                std::vector<std::uint8_t>& pixels) {
  // Maps an offset within the tile to a pixel index in the rectangle. In a rectangle 100 wide, the
  // tile at left 64 is 36 wide, so offset 40 in the top one is row 1, column 4: 1 * 100 + 68 =
  // 168.
  const auto place = [&](int offset) {
    return static_cast<std::size_t>(top + offset / tileWidth) * width + static_cast<std::size_t>(left + offset % tileWidth);
  };
  const int count = tileWidth * tileHeight;
  std::uint8_t kind = 0;
  if (!in.byte(kind)) return false;
  std::array<std::uint32_t, 128> palette{};
  // Kinds 2 to 16 are the palette size itself, and 130 to 255 are 128 plus a size of 2 to 127;
  // other kinds have no palette.
  const int paletteSize = kind >= 130 ? kind - 128 : (kind >= 2 && kind <= 16 ? kind : 0);
  for (int index = 0; index < paletteSize; ++index) {
    if (!in.pixel(palette[index])) return false;
  }
  if (kind == 0 || kind == 1) {  // raw, solid
    std::uint32_t value = 0;
    for (int offset = 0; offset < count; ++offset) {
      if ((kind == 0 || offset == 0) && !in.pixel(value)) return false;
      put(pixels, place(offset), value);
    }
    return true;
  }
  if (kind <= 16) {  // packed palette, each row padded to a byte
    const int bits = paletteSize <= 2 ? 1 : paletteSize <= 4 ? 2 : 4;
    for (int row = 0; row < tileHeight; ++row) {
      std::uint8_t packed = 0;
      int bitsLeft = 0;
      for (int column = 0; column < tileWidth; ++column) {
        if (bitsLeft == 0) {
          if (!in.byte(packed)) return false;
          bitsLeft = 8;
        }
        bitsLeft -= bits;
        // The leftmost pixel sits in the highest bits: with 4 colours, 0xB4 gives indexes 2, 3, 1,
        // 0.
        const int index = (packed >> bitsLeft) & ((1 << bits) - 1);
        if (index >= paletteSize) return false;
        put(pixels, place(row * tileWidth + column), palette[index]);
      }
    }
    return true;
  }
  if (kind != 128 && kind < 130) return false;
  for (int offset = 0; offset < count;) {  // plain or palette RLE
    std::uint32_t value = 0;
    std::size_t run = 1;
    if (kind == 128) {
      if (!in.pixel(value) || !in.runLength(run)) return false;
    } else {
      std::uint8_t index = 0;
      if (!in.byte(index)) return false;
      if ((index & 128) != 0 && !in.runLength(run)) return false;
      index &= 127;
      if (index >= paletteSize) return false;
      value = palette[index];
    }
    // Checked before writing, so a run cannot spill past its tile.
    if (run > static_cast<std::size_t>(count - offset)) return false;
    for (std::size_t step = 0; step < run; ++step) put(pixels, place(offset++), value);
  }
  return true;
}

}  // namespace

RfbZrleDecoder::RfbZrleDecoder() { opened_ = inflateInit(&stream_) == Z_OK; }

RfbZrleDecoder::~RfbZrleDecoder() {
  if (opened_) inflateEnd(&stream_);
}

bool RfbZrleDecoder::inflateAll(const std::vector<std::uint8_t>& compressed) {
  plain_.clear();
  stream_.next_in = const_cast<Bytef*>(compressed.data());
  stream_.avail_in = static_cast<uInt>(compressed.size());
  std::array<std::uint8_t, 65536> chunk;
  do {
    stream_.next_out = chunk.data();
    stream_.avail_out = static_cast<uInt>(chunk.size());
    const int result = inflate(&stream_, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible, as when the output ended exactly at a
    // full chunk and the loop came round once more.
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    plain_.insert(plain_.end(), chunk.data(), chunk.data() + (chunk.size() - stream_.avail_out));
  } while (stream_.avail_in > 0 || stream_.avail_out == 0);
  return true;
}

bool RfbZrleDecoder::decode(const std::vector<std::uint8_t>& compressed, std::uint16_t width, std::uint16_t height,
                            std::vector<std::uint8_t>& pixels) {
  if (!opened_ || !inflateAll(compressed)) return false;
  // Sized for the whole rectangle up front, because tiles fill it in blocks rather than row by
  // row. After a failure it holds the tiles decoded so far.
  pixels.assign(std::size_t{width} * height * 4, 0);
  Reader in(plain_);
  for (int top = 0; top < height; top += kTile) {
    for (int left = 0; left < width; left += kTile) {
      if (!decodeTile(in, left, top, std::min(kTile, width - left), std::min(kTile, height - top), width, pixels)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace tandrel::bench
