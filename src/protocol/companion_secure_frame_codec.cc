/*
 * Builds and opens the units of the sealed phase, each a length prefix, a header, a nonce, the
 * ciphertext and a tag. The sealing methods differ in how they supply the plaintext but share one
 * routine that lays out the unit and encrypts it in its own buffer. Opening checks the header,
 * then decrypts, and decodes the plaintext as JSON or as a binary video frame according to the
 * header flags. No key or counter is kept here, so the caller passes the key and the sequence
 * number for each unit and must keep them in step with the peer.
 */
#include "protocol/companion_secure_frame_codec.h"

#include <algorithm>
#include <cassert>

#include "base/big_endian.h"
#include "base/base64.h"
#include "base/large_buffer_pool.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::protocol {
namespace {

using base::ByteView;
using base::Bytes;
using Codec = CompanionSecureFrameCodec;

constexpr std::uint8_t kKeyFrameBit = 0x01;
constexpr std::uint8_t kRequestIDBit = 0x02;
// Presentation value and scale, then duration value and scale: 24 bytes. The flags byte follows,
// and an optional 16-byte UUID brings the maximum to 41.
constexpr std::size_t kTimeFieldsSize = 8 + 4 + 8 + 4;
constexpr std::size_t kUuidSize = 16;
constexpr std::size_t kMaximumMetadataSize = kTimeFieldsSize + 1 + kUuidSize;

// The fixed part of a binary video frame, ahead of the AVCC payload.
struct BinaryVideoMetadata {
  // Sized for the longest form, so building metadata needs no heap allocation. Only the first size
  // bytes count.
  std::array<std::uint8_t, kMaximumMetadataSize> bytes{};
  std::size_t size = 0;

  // The view points into this object, which must outlive it.
  ByteView view() const { return ByteView(bytes).first(size); }
};

BinaryVideoMetadata binaryVideoMetadata(const CompanionH264Frame& frame) {
  BinaryVideoMetadata out;
  std::uint8_t* at = out.bytes.data();
  base::storeBigEndian(frame.presentationTimeValue, at);
  // The offsets are running sums of the field sizes: 8, then 12 after the 4-byte scale, then 20
  // after the 8-byte duration. The decoder reads in this same order, so a change here must be made
  // there too.
  base::storeBigEndian(frame.presentationTimeScale, at + 8);
  base::storeBigEndian(frame.durationValue, at + 12);
  base::storeBigEndian(frame.durationTimeScale, at + 20);
  std::uint8_t flags = frame.isKeyFrame ? kKeyFrameBit : 0;
  if (frame.appliedInputRequestID) flags |= kRequestIDBit;
  at[kTimeFieldsSize] = flags;
  out.size = kTimeFieldsSize + 1;
  // The UUID is present exactly when its flag bit is set. Without it the metadata takes 25 bytes,
  // with it 41.
  if (frame.appliedInputRequestID) {
    const auto& uuid = frame.appliedInputRequestID->rawValue.bytes;
    std::copy(uuid.begin(), uuid.end(), at + out.size);
    out.size += kUuidSize;
  }
  return out;
}

bool hasRemaining(ByteView bytes, std::size_t cursor, std::size_t count) {
  // Subtracting after the first test avoids the wraparound that cursor + count could suffer. With
  // 10 bytes, cursor 8 and count 4, the 2 bytes left are too few and the result is false.
  return cursor <= bytes.size() && bytes.size() - cursor >= count;
}

template <class T>
Codec::Result<T> readBigEndian(ByteView bytes, std::size_t& cursor) {
  // On failure the cursor stays where it was; it moves only past a value that was read in full.
  if (!hasRemaining(bytes, cursor, sizeof(T))) {
    return base::unexpected(CompanionSecureProtocolError::invalidFrameLength());
  }
  T value = base::loadBigEndian<T>(bytes.data() + cursor);
  cursor += sizeof(T);
  return value;
}

// Reads the fields ahead of the AVCC payload into `frame` and returns how
// many bytes they took.
Codec::Result<std::size_t> decodeBinaryVideoMetadata(ByteView bytes, CompanionH264Frame& frame) {
  std::size_t cursor = 0;
  auto presentationTimeValue = Codec::readInt64(bytes, cursor);
  if (!presentationTimeValue) return base::unexpected(std::move(presentationTimeValue).error());
  auto presentationTimeScale = Codec::readInt32(bytes, cursor);
  if (!presentationTimeScale) return base::unexpected(std::move(presentationTimeScale).error());
  auto durationValue = Codec::readInt64(bytes, cursor);
  if (!durationValue) return base::unexpected(std::move(durationValue).error());
  auto durationTimeScale = Codec::readInt32(bytes, cursor);
  if (!durationTimeScale) return base::unexpected(std::move(durationTimeScale).error());
  frame.presentationTimeValue = *presentationTimeValue;
  frame.presentationTimeScale = *presentationTimeScale;
  frame.durationValue = *durationValue;
  frame.durationTimeScale = *durationTimeScale;

  // Input of exactly 24 bytes ends before the flags byte and is refused here.
  if (cursor >= bytes.size()) return base::unexpected(CompanionSecureProtocolError::invalidFrameLength());
  const std::uint8_t flags = bytes[cursor++];
  // The two known bits add up to 3, so any value from 4 upwards carries an unknown bit and is
  // refused.
  if (flags > (kKeyFrameBit | kRequestIDBit)) {
    return base::unexpected(CompanionSecureProtocolError::invalidMessage("binary video metadata"));
  }
  if (flags & kRequestIDBit) {
    auto uuid = Codec::readUUID(bytes, cursor);
    if (!uuid) return base::unexpected(std::move(uuid).error());
    frame.appliedInputRequestID = CompanionRequestID{*uuid};
  }
  frame.isKeyFrame = (flags & kKeyFrameBit) != 0;
  // The result is 25 or 41. It may equal the size of the input, which means the AVCC payload is
  // empty.
  return cursor;
}

// Opens a binary video frame with its payload decrypted straight into the
// frame: the metadata goes to a small buffer, the rest to avccPayload. As in
// the one-piece form, decoding errors count only once the tag is good.
Codec::Result<CompanionH264Frame> openBinaryVideoFrame(base::crypto::ChaChaPolyOpener& opener) {
  std::array<std::uint8_t, kMaximumMetadataSize> metadata{};
  // Reads up to and including the flags byte, since only that byte tells whether a UUID follows. A
  // shorter plaintext is read as far as it goes, and the length error is left to the decoder.
  std::size_t metadataSize = std::min(opener.remaining(), kTimeFieldsSize + 1);
  bool readFailed = !opener.read(std::span(metadata).first(metadataSize));
  const std::uint8_t flags = metadata[kTimeFieldsSize];
  // This condition has to agree with decodeBinaryVideoMetadata about when a UUID is present, or
  // the payload would start at the wrong byte. Unknown flags read no UUID here and are refused by
  // the decoder once the tag has been verified.
  if (metadataSize == kTimeFieldsSize + 1 && flags <= (kKeyFrameBit | kRequestIDBit) && (flags & kRequestIDBit)) {
    // With 30 plaintext bytes and the UUID bit set, only 5 remain after the first 25. They are
    // read as metadata, and the decoder then finds the UUID too short.
    const std::size_t uuidSize = std::min(opener.remaining(), kUuidSize);
    readFailed = readFailed || !opener.read(std::span(metadata).subspan(metadataSize, uuidSize));
    metadataSize += uuidSize;
  }
  CompanionH264Frame frame;
  // Whatever the metadata did not take is payload, so the buffer gets its exact size before
  // decryption.
  frame.avccPayload.resize(opener.remaining());
  readFailed = readFailed || !opener.read(frame.avccPayload);
  // finish checks the tag over the whole box, so it comes after the last read. Until it succeeds,
  // the decrypted bytes have served only to decide where to split.
  if (readFailed || !opener.finish()) {
    return base::unexpected(CompanionSecureProtocolError::authenticationFailed());
  }
  auto consumed = decodeBinaryVideoMetadata(ByteView(metadata).first(metadataSize), frame);
  if (!consumed) return base::unexpected(std::move(consumed).error());
  return frame;
}

// One buffer for the whole unit: prefix, header, room for the nonce, the
// plaintext `fill` writes in place and room for the tag, then one pass of
// the cipher over the plaintext where it lies.
template <class Fill>
Codec::Result<Bytes> sealFilledUnit(ByteView key, std::uint64_t sequence, std::uint8_t flags,
                                    std::size_t plaintextSize, Fill fill) {
  // The assert disappears in release builds, so callers must pass one of the two known flag values
  // themselves.
  assert(flags == Codec::kJsonMessageFlags || flags == Codec::kBinaryVideoFrameFlags);
  if (plaintextSize > Codec::kMaximumPlaintextSize) return base::unexpected(CompanionSecureProtocolError::frameTooLarge());
  // This is the value the prefix carries, and it leaves out the prefix's own 4 bytes. For 100
  // plaintext bytes it is 12 of header, 12 of nonce, 100 and 16 of tag, or 140, in a unit of 144.
  const std::size_t frameSize = Codec::kMinimumFrameSize + plaintextSize;
  constexpr std::size_t kBoxOffset = Codec::kLengthPrefixSize + Codec::kHeaderSize;
  constexpr std::size_t kPlaintextOffset = kBoxOffset + base::crypto::kChaChaPolyNonceSize;
  // Every byte is written below: the prefix, the header, the plaintext, and
  // the nonce and tag by the seal.
  Bytes unit = base::LargeBufferPool::shared().takeSized(Codec::kLengthPrefixSize + frameSize);
  base::storeBigEndian(static_cast<std::uint32_t>(frameSize), unit.data());
  // The header travels unencrypted but is handed to the cipher as associated data, so a change to
  // it in transit makes the tag check fail.
  const Codec::Header header = Codec::header(sequence, flags);
  std::copy(header.begin(), header.end(), unit.begin() + Codec::kLengthPrefixSize);
  // fill must write exactly plaintextSize bytes. The buffer's earlier contents are not cleared, so
  // a gap would be sealed as it stands, and writing further would run into the tag's space or past
  // the buffer.
  fill(unit.data() + kPlaintextOffset);
  // A failure here is a broken generator or a bad key; the frame is not sent.
  if (!base::crypto::chaChaPolySealInPlace(key, header, std::span(unit).subspan(kBoxOffset))) {
    return base::unexpected(CompanionSecureProtocolError::authenticationFailed());
  }
  return unit;
}

Codec::Result<Bytes> sealPartsUnit(ByteView key, std::uint64_t sequence, std::uint8_t flags,
                                   std::span<const ByteView> plaintextParts) {
  std::size_t plaintextSize = 0;
  for (ByteView part : plaintextParts) {
    // Comparing with the room left keeps the running sum within the limit, so it can't overflow
    // however many parts there are.
    if (part.size() > Codec::kMaximumPlaintextSize - plaintextSize) {
      return base::unexpected(CompanionSecureProtocolError::frameTooLarge());
    }
    plaintextSize += part.size();
  }
  return sealFilledUnit(key, sequence, flags, plaintextSize, [&](std::uint8_t* out) {
    // std::copy returns the end of what it wrote, which is where the next part begins. The parts
    // are joined with nothing between them.
    for (ByteView part : plaintextParts) out = std::copy(part.begin(), part.end(), out);
  });
}

// The checks ahead of the box, in their order; the frame's flags.
Codec::Result<std::uint8_t> checkFrameHeader(ByteView body, std::uint64_t expectedSequence) {
  using Error = CompanionSecureProtocolError;
  // A body that is only a header has no box and is refused too. The test also makes the fixed
  // header offsets below valid to read.
  if (body.size() <= Codec::kHeaderSize) return base::unexpected(Error::invalidFrameLength());
  const ByteView header = body.first(Codec::kHeaderSize);
  if (!std::equal(Codec::frameMagic.begin(), Codec::frameMagic.end(), header.begin())) {
    return base::unexpected(Error::invalidMessage("magic"));
  }
  if (header[2] != Codec::kFrameVersion) return base::unexpected(Error::invalidFrameVersion(header[2]));
  const std::uint8_t flags = header[3];
  if (flags != Codec::kJsonMessageFlags && flags != Codec::kBinaryVideoFrameFlags) {
    return base::unexpected(Error::invalidFrameFlags(flags));
  }
  // Before decryption, so a wrong number is reported as such even with a bad tag.
  const auto sequence = base::loadBigEndian<std::uint64_t>(header.data() + 4);
  // Only the exact next number is accepted, so a repeated, skipped or reordered frame fails here.
  if (sequence != expectedSequence) {
    return base::unexpected(Error::unexpectedSequence(expectedSequence, sequence));
  }
  return flags;
}

}  // namespace

Codec::Result<Bytes> CompanionSecureFrameCodec::lengthPrefixed(ByteView body) {
  // Checked before the length is narrowed to 32 bits for the prefix. An empty body is allowed and
  // gives a unit of four zero bytes.
  if (body.size() > kMaximumUnitLength) return base::unexpected(Error::frameTooLarge());
  Bytes unit(kLengthPrefixSize + body.size());
  base::storeBigEndian(static_cast<std::uint32_t>(body.size()), unit.data());
  std::copy(body.begin(), body.end(), unit.begin() + kLengthPrefixSize);
  return unit;
}

// Bytes 0 and 1 hold the magic, 2 the version, 3 the flags and 4 to 11 the sequence number.
// checkFrameHeader reads the same positions.
Codec::Header CompanionSecureFrameCodec::header(std::uint64_t sequence, std::uint8_t flags) {
  Header out{frameMagic[0], frameMagic[1], kFrameVersion, flags};
  base::storeBigEndian(sequence, out.data() + 4);
  return out;
}

// body starts at the header, with the length prefix already removed, and is left unchanged; the
// decrypted bytes go into new buffers.
Codec::Result<CompanionSecureMessage> CompanionSecureFrameCodec::open(ByteView body, ByteView key,
                                                                      std::uint64_t expectedSequence) {
  auto flags = checkFrameHeader(body, expectedSequence);
  if (!flags) return base::unexpected(std::move(flags).error());
  const ByteView header = body.first(kHeaderSize);
  // A short box or a bad key fails here like a bad tag does.
  auto opener = base::crypto::ChaChaPolyOpener::start(key, body.subspan(kHeaderSize), header);
  if (!opener) return base::unexpected(Error::authenticationFailed());
  if (*flags == kBinaryVideoFrameFlags) {
    auto frame = openBinaryVideoFrame(*opener);
    if (!frame) return base::unexpected(std::move(frame).error());
    return CompanionSecureMessage::videoFrame(std::move(*frame));
  }
  Bytes plaintext(opener->remaining());
  // The plaintext is decoded only after finish has accepted the tag.
  if (!opener->read(plaintext) || !opener->finish()) return base::unexpected(Error::authenticationFailed());
  auto message = CompanionSecureMessage::decode(base::asText(plaintext));
  // Authentic JSON that doesn't decode gives the same error as a bad tag, while faulty video
  // metadata keeps its own error.
  if (!message) return base::unexpected(Error::authenticationFailed());
  return std::move(*message);
}

// The returned plaintext is a view into body, which the caller must keep alive and unmodified
// while using it. The ciphertext is overwritten, so the same body can't be opened a second time.
Codec::Result<Codec::DecryptedFrame> CompanionSecureFrameCodec::decryptInPlace(std::span<std::uint8_t> body,
                                                                              ByteView key,
                                                                              std::uint64_t expectedSequence) {
  auto flags = checkFrameHeader(body, expectedSequence);
  if (!flags) return base::unexpected(std::move(flags).error());
  // Rebuilt from values that checkFrameHeader has already matched against the body, so it equals
  // the received header.
  const Header header = Codec::header(expectedSequence, *flags);
  if (!base::crypto::chaChaPolyOpenInPlace(key, header, body.subspan(kHeaderSize))) {
    return base::unexpected(Error::authenticationFailed());
  }
  constexpr std::size_t kPlaintextOffset = kHeaderSize + base::crypto::kChaChaPolyNonceSize;
  // The plaintext lies between the nonce and the tag. A 140-byte body has it at offset 24, with
  // 140 - 24 - 16 = 100 bytes.
  return DecryptedFrame{*flags, ByteView(body).subspan(kPlaintextOffset, body.size() - kPlaintextOffset -
                                                                              base::crypto::kChaChaPolyTagSize)};
}

Codec::Result<CompanionSecureMessage> CompanionSecureFrameCodec::openInPlace(Bytes body, ByteView key,
                                                                             std::uint64_t expectedSequence) {
  auto decrypted = decryptInPlace(body, key, expectedSequence);
  if (!decrypted) return base::unexpected(std::move(decrypted).error());
  const ByteView plaintext = decrypted->plaintext;
  if (decrypted->flags == kBinaryVideoFrameFlags) {
    CompanionH264Frame frame;
    auto consumed = decodeBinaryVideoMetadata(plaintext, frame);
    if (!consumed) return base::unexpected(std::move(consumed).error());
    // The payload keeps the unit's own buffer.
    const std::size_t payloadSize = plaintext.size() - *consumed;
    // Removes header, nonce and metadata in one move, after which plaintext no longer points at
    // the right bytes. With 100 payload bytes and no UUID, the body has 165 bytes; erasing 24 + 25
    // leaves 116, and the resize then cuts off the 16-byte tag.
    body.erase(body.begin(), body.begin() + (plaintext.data() - body.data()) + static_cast<std::ptrdiff_t>(*consumed));
    body.resize(payloadSize);
    frame.avccPayload = std::move(body);
    return CompanionSecureMessage::videoFrame(std::move(frame));
  }
  auto message = CompanionSecureMessage::decode(base::asText(plaintext));
  // Must follow decode, because plaintext points into this buffer. Standing before the error
  // check, it returns the buffer to the pool when decoding fails as well.
  base::LargeBufferPool::shared().giveBack(std::move(body));
  if (!message) return base::unexpected(Error::authenticationFailed());
  return std::move(*message);
}

Codec::Result<Bytes> CompanionSecureFrameCodec::sealUnit(ByteView key, std::uint64_t sequence,
                                                         std::uint8_t flags, ByteView plaintext) {
  return sealPartsUnit(key, sequence, flags, std::span<const ByteView>(&plaintext, 1));
}

// Writes the base64 text straight into the unit between head and tail, so no separate string of
// the encoded data is built. The caller must choose head and tail so that the three together form
// the complete JSON message.
Codec::Result<Bytes> CompanionSecureFrameCodec::sealJsonUnitWithBase64(ByteView key, std::uint64_t sequence,
                                                                       std::string_view head, ByteView base64Of,
                                                                       std::string_view tail) {
  const std::size_t base64Length = base::base64EncodedLength(base64Of.size());
  // The first test ensures that the subtraction in the second can't wrap below zero.
  if (base64Length > kMaximumPlaintextSize || head.size() + tail.size() > kMaximumPlaintextSize - base64Length) {
    return base::unexpected(CompanionSecureProtocolError::frameTooLarge());
  }
  return sealFilledUnit(key, sequence, kJsonMessageFlags, head.size() + base64Length + tail.size(),
                        [&](std::uint8_t* out) {
                          auto* text = reinterpret_cast<char*>(out);
                          text = std::copy(head.begin(), head.end(), text);
                          base::base64EncodeTo(base64Of, text);
                          // The tail's place is computed from base64Length, so the encoder must
                          // produce exactly that many characters.
                          std::copy(tail.begin(), tail.end(), text + base64Length);
                        });
}

Codec::Result<Bytes> CompanionSecureFrameCodec::sealBinaryVideoFrameUnit(ByteView key, std::uint64_t sequence,
                                                                         const CompanionH264Frame& frame) {
  const BinaryVideoMetadata metadata = binaryVideoMetadata(frame);
  // Both views borrow, from metadata and from the caller's frame, so the payload is copied just
  // once, into the unit.
  const std::array<ByteView, 2> parts{metadata.view(), ByteView(frame.avccPayload)};
  return sealPartsUnit(key, sequence, kBinaryVideoFrameFlags, parts);
}

// Produces the same bytes that sealBinaryVideoFrameUnit encrypts, but without header or
// encryption; decodeBinaryVideoFrame reverses it.
Bytes CompanionSecureFrameCodec::encodeBinaryVideoFrame(const CompanionH264Frame& frame) {
  const BinaryVideoMetadata metadata = binaryVideoMetadata(frame);
  Bytes out;
  out.reserve(metadata.size + frame.avccPayload.size());
  out.insert(out.end(), metadata.bytes.begin(), metadata.bytes.begin() + static_cast<std::ptrdiff_t>(metadata.size));
  out.insert(out.end(), frame.avccPayload.begin(), frame.avccPayload.end());
  return out;
}

Codec::Result<CompanionH264Frame> CompanionSecureFrameCodec::decodeBinaryVideoFrame(ByteView bytes) {
  CompanionH264Frame frame;
  auto consumed = decodeBinaryVideoMetadata(bytes, frame);
  if (!consumed) return base::unexpected(std::move(consumed).error());
  // All bytes after the metadata belong to the payload. It has no length field of its own, so the
  // input must end where the frame ends.
  frame.avccPayload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*consumed), bytes.end());
  return frame;
}

Codec::Result<std::int64_t> CompanionSecureFrameCodec::readInt64(ByteView bytes, std::size_t& cursor) {
  return readBigEndian<std::int64_t>(bytes, cursor);
}

Codec::Result<std::int32_t> CompanionSecureFrameCodec::readInt32(ByteView bytes, std::size_t& cursor) {
  return readBigEndian<std::int32_t>(bytes, cursor);
}

Codec::Result<base::Uuid> CompanionSecureFrameCodec::readUUID(ByteView bytes, std::size_t& cursor) {
  if (!hasRemaining(bytes, cursor, kUuidSize)) return base::unexpected(Error::invalidFrameLength());
  base::Uuid uuid;
  // The 16 bytes are copied in wire order, with no byte swapping, just as binaryVideoMetadata
  // writes them.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(cursor), kUuidSize, uuid.bytes.begin());
  cursor += kUuidSize;
  return uuid;
}

std::uint32_t CompanionSecureFrameCodec::readUInt32(ByteView prefix) {
  // Reads four bytes without checking the size, so the caller must pass at least that many.
  return base::loadBigEndian<std::uint32_t>(prefix.data());
}

base::crypto::Digest32 CompanionSecureFrameCodec::serverProof(ByteView sessionKey,
                                                              std::string_view clientFingerprint,
                                                              ByteView clientNonce, ByteView serverNonce) {
  // The zero byte marks where the fingerprint ends. Without it, moving bytes between the end of
  // the fingerprint and the start of the client nonce would leave the hashed input the same.
  static constexpr std::uint8_t kSeparator = 0;
  return base::crypto::hmacSha256(sessionKey, {base::asBytes(serverProofLabel), base::asBytes(clientFingerprint),
                                               ByteView(&kSeparator, 1), clientNonce, serverNonce});
}

Codec::Result<Bytes> CompanionSecureFrameCodec::randomBytes(std::size_t count) {
  auto bytes = base::crypto::randomBytes(count);
  // A failing random generator is reported as an authentication failure, so callers handle it like
  // other handshake errors and never receive a partial result.
  if (!bytes) return base::unexpected(Error::authenticationFailed());
  return std::move(*bytes);
}

}  // namespace tandrel::protocol
