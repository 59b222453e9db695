#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel::bench {

// Decodes ZRLE rectangles (RFB encoding 16) of one connection: its zlib
// stream runs across every rectangle the server sends, so one decoder
// serves the whole connection. Pixels come out as 32 bits each in the
// server's little-endian true-colour format, whose compressed pixels are
// its three low bytes (depth 24).
class RfbZrleDecoder {
 public:
  RfbZrleDecoder();
  RfbZrleDecoder(const RfbZrleDecoder&) = delete;
  RfbZrleDecoder& operator=(const RfbZrleDecoder&) = delete;
  ~RfbZrleDecoder();

  // `compressed` is the rectangle's zlib data; false on a malformed one.
  bool decode(const std::vector<std::uint8_t>& compressed, std::uint16_t width, std::uint16_t height,
              std::vector<std::uint8_t>& pixels);

 private:
  bool inflateAll(const std::vector<std::uint8_t>& compressed);

  z_stream stream_{};
  bool opened_ = false;
  std::vector<std::uint8_t> plain_;
};

}  // namespace tandrel::bench
