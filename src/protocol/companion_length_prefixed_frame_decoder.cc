/*
 * Received bytes pass through one of two stores. Small leftovers wait in bufferedData_, while a
 * large incomplete body grows in gatheredBody_ until it reaches gatheredLength_. Each append first
 * tops up a gathered body, then splits what remains. The two stores are never filled together,
 * since bufferedData_ is emptied when gathering starts.
 */
#include "protocol/companion_length_prefixed_frame_decoder.h"

#include <algorithm>

#include "base/big_endian.h"
#include "base/large_buffer_pool.h"

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {
namespace {
constexpr std::size_t kPrefix = CompanionSecureFrameCodec::kLengthPrefixSize;
constexpr std::size_t kGatheredBodyMinimum = 65'536;
}  // namespace

base::Bytes CompanionLengthPrefixedFrameDecoder::bufferedData() const {
  // While gathering, the prefix is not stored, so it is rebuilt here from the length.
  if (!gatheredLength_) return bufferedData_;
  base::Bytes data(kPrefix);
  base::storeBigEndian(static_cast<std::uint32_t>(*gatheredLength_), data.data());
  data.insert(data.end(), gatheredBody_.begin(), gatheredBody_.end());
  return data;
}

void CompanionLengthPrefixedFrameDecoder::clear() {
  bufferedData_ = {};
  gatheredBody_ = {};
  gatheredLength_.reset();
}

base::Expected<std::vector<base::Bytes>, CompanionSecureProtocolError>
CompanionLengthPrefixedFrameDecoder::append(base::ByteView bytes) {
  std::vector<base::Bytes> bodies;
  // A large body fills its own buffer, sized once, and is handed over as
  // that buffer: its bytes are copied once, from the receive into place.
  if (gatheredLength_) {
    // With a length of 100,000, 70,000 bytes held and 50,000 arriving, 30,000 complete the body
    // and the other 20,000 go on to the split loop below.
    const std::size_t taken = std::min(bytes.size(), *gatheredLength_ - gatheredBody_.size());
    gatheredBody_.insert(gatheredBody_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (gatheredBody_.size() < *gatheredLength_) return bodies;
    bodies.push_back(std::move(gatheredBody_));
    gatheredBody_ = {};
    gatheredLength_.reset();
  }

  // With nothing buffered, split straight from the received bytes and keep
  // only the incomplete tail.
  const bool fromInput = bufferedData_.empty();
  if (!fromInput) bufferedData_.insert(bufferedData_.end(), bytes.begin(), bytes.end());
  const base::ByteView data = fromInput ? bytes : base::ByteView(bufferedData_);
  std::size_t cursor = 0;
  while (data.size() - cursor >= kPrefix) {
    const std::size_t length = CompanionSecureFrameCodec::readUInt32(data.subspan(cursor, kPrefix));
    if (length > CompanionSecureFrameCodec::kMaximumUnitLength) {
      clear();
      return base::unexpected(CompanionSecureProtocolError::frameTooLarge());
    }
    const auto available = data.size() - cursor - kPrefix;
    // Only the last unit in the data can be incomplete, so nothing after it is lost by returning
    // here.
    if (available < length && length >= kGatheredBodyMinimum) {
      base::Bytes body = base::LargeBufferPool::shared().take(length);
      const auto start = data.begin() + static_cast<std::ptrdiff_t>(cursor + kPrefix);
      // This copy must come before bufferedData_ is cleared, because data may be a view into that
      // buffer.
      body.assign(start, data.end());
      gatheredBody_ = std::move(body);
      gatheredLength_ = length;
      bufferedData_.clear();
      return bodies;
    }
    if (available < length) break;
    const auto body = data.subspan(cursor + kPrefix, length);
    bodies.emplace_back(body.begin(), body.end());
    // A unit with length 0 yields an empty body and still moves past its prefix.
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
