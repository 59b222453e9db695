#include "protocol/companion_length_prefixed_frame_decoder.h"

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {
namespace {
constexpr std::size_t kMovedBodyMinimum = 65'536;
}  // namespace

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
    if (!fromInput && cursor == 0 && length >= kMovedBodyMinimum) {
      // The buffered unit becomes the body itself: what follows it (at
      // most the bytes just received) is copied out instead of the
      // megabytes before, and read by a call of its own.
      base::Bytes body = std::move(bufferedData_);
      bufferedData_.assign(body.begin() + static_cast<std::ptrdiff_t>(kPrefix + length), body.end());
      body.resize(kPrefix + length);
      body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(kPrefix));
      bodies.push_back(std::move(body));
      auto rest = append({});
      if (!rest) return rest;
      for (auto& next : *rest) bodies.push_back(std::move(next));
      return bodies;
    }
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
  // The incomplete unit's length is known (and within the limit): its room
  // is taken once instead of growing with each receive.
  if (bufferedData_.size() >= kPrefix) {
    bufferedData_.reserve(kPrefix + CompanionSecureFrameCodec::readUInt32(base::ByteView(bufferedData_).first(kPrefix)));
  }
  return bodies;
}

}  // namespace tandrel::protocol
