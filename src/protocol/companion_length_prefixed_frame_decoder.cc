#include "protocol/companion_length_prefixed_frame_decoder.h"

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {

base::Expected<std::vector<base::Bytes>, CompanionSecureProtocolError>
CompanionLengthPrefixedFrameDecoder::append(base::ByteView bytes) {
  // With nothing buffered, split straight from the received bytes and keep
  // only the incomplete tail, so large bodies are copied once.
  const bool fromInput = bufferedData_.empty();
  if (!fromInput) bufferedData_.insert(bufferedData_.end(), bytes.begin(), bytes.end());
  const base::ByteView data = fromInput ? bytes : base::ByteView(bufferedData_);

  std::vector<base::Bytes> bodies;
  std::size_t cursor = 0;
  constexpr std::size_t kPrefix = CompanionSecureFrameCodec::kLengthPrefixSize;
  while (data.size() - cursor >= kPrefix) {
    const std::size_t length = CompanionSecureFrameCodec::readUInt32(data.subspan(cursor, kPrefix));
    if (length > CompanionSecureFrameCodec::kMaximumUnitLength) {
      bufferedData_.clear();
      bufferedData_.shrink_to_fit();
      return base::unexpected(CompanionSecureProtocolError::frameTooLarge());
    }
    if (data.size() - cursor - kPrefix < length) break;
    const auto body = data.subspan(cursor + kPrefix, length);
    bodies.emplace_back(body.begin(), body.end());
    cursor += kPrefix + length;
  }

  // Consumed bytes leave the buffer once per call, not once per unit.
  if (fromInput) {
    bufferedData_.assign(data.begin() + static_cast<std::ptrdiff_t>(cursor), data.end());
  } else if (cursor > 0) {
    bufferedData_.erase(bufferedData_.begin(), bufferedData_.begin() + static_cast<std::ptrdiff_t>(cursor));
  }
  return bodies;
}

}  // namespace tandrel::protocol
