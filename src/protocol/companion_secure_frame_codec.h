#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/expected.h"
#include "base/uuid.h"
#include "protocol/companion_h264_frame.h"
#include "protocol/companion_secure_protocol_error.h"

namespace tandrel::protocol {

class CompanionSecureMessage;

// The stateless codec of length-prefixed units and secure frames.
//
// Unit:         length (4, big-endian, body only) | body
// Secure frame: magic "TR" (2) | version 1 (1) | flags (1) | sequence (8, big-endian)
//               | nonce (12) | ciphertext | Poly1305 tag (16)
// The first 12 bytes are the header and the additional authenticated data of
// the ChaCha20-Poly1305 box that follows. Every function is reentrant.
class CompanionSecureFrameCodec {
 public:
  using Error = CompanionSecureProtocolError;
  template <class T>
  using Result = base::Expected<T, Error>;
  using Header = std::array<std::uint8_t, 12>;

  static constexpr std::size_t kLengthPrefixSize = 4;
  static constexpr std::size_t kMaximumUnitLength = 16'777'216;  // inclusive, body only
  static constexpr std::size_t kHeaderSize = 12;
  static constexpr std::size_t kMinimumFrameSize = kHeaderSize + base::crypto::kChaChaPolyOverhead;
  static constexpr std::size_t kMaximumPlaintextSize = kMaximumUnitLength - kMinimumFrameSize;
  static constexpr std::uint8_t kFrameVersion = 0x01;
  static constexpr std::uint8_t kJsonMessageFlags = 0x01;
  static constexpr std::uint8_t kBinaryVideoFrameFlags = 0x03;

  static constexpr std::array<std::uint8_t, 2> frameMagic{0x54, 0x52};  // "TR"
  // HKDF-SHA256 info of the session key; both sides share it.
  static constexpr std::string_view sessionKeyInfo = "tandrel.companion.session.v1";
  // Starts the input of the server proof.
  static constexpr std::string_view serverProofLabel = "tandrel.proof";

  // The 4-byte big-endian length, then `body`; frameTooLarge over the limit.
  static Result<base::Bytes> lengthPrefixed(base::ByteView body);

  // Magic, version, flags and the sequence big-endian.
  static Header header(std::uint64_t sequence, std::uint8_t flags);

  // Checks and opens one secure frame body, in this order: length, magic,
  // version, flags, sequence, then the box. A flags 0x03 frame yields a
  // videoFrame message.
  static Result<CompanionSecureMessage> open(base::ByteView body, base::ByteView key,
                                             std::uint64_t expectedSequence);
  // The checks of open, then the box decrypted in `body` itself in one pass:
  // the frame's flags and where its plaintext lies in `body`. For a reader
  // that reads the plaintext its own way.
  struct DecryptedFrame {
    std::uint8_t flags = 0;
    base::ByteView plaintext;
  };
  static Result<DecryptedFrame> decryptInPlace(std::span<std::uint8_t> body, base::ByteView key,
                                               std::uint64_t expectedSequence);
  // The same, decrypting in `body` itself in one pass; a video frame's
  // payload keeps that buffer. For the receiver that owns the unit.
  static Result<CompanionSecureMessage> openInPlace(base::Bytes body, base::ByteView key,
                                                    std::uint64_t expectedSequence);

  // Builds the whole unit for one frame in one buffer: length prefix, header
  // and the box sealed under `key` with a fresh nonce, in one pass of the
  // cipher over the plaintext copied into place. frameTooLarge when the
  // frame would exceed the unit limit (checked before sealing).
  static Result<base::Bytes> sealUnit(base::ByteView key, std::uint64_t sequence, std::uint8_t flags,
                                      base::ByteView plaintext);
  // A JSON frame whose text is `head`, the Base64 of `base64Of`, then
  // `tail`: the Base64 is written straight into the unit, so a megabyte
  // record never becomes JSON text of its own first.
  static Result<base::Bytes> sealJsonUnitWithBase64(base::ByteView key, std::uint64_t sequence,
                                                    std::string_view head, base::ByteView base64Of,
                                                    std::string_view tail);
  // The same for a binary video frame (flags 0x03): the metadata and the
  // payload are written into the unit and sealed there together.
  static Result<base::Bytes> sealBinaryVideoFrameUnit(base::ByteView key, std::uint64_t sequence,
                                                      const CompanionH264Frame& frame);

  // The binary video form: the four time fields big-endian, a metadata byte
  // (bit 0 key frame, bit 1 request ID present), the request ID's 16 bytes
  // when present, then the AVCC payload to the end.
  static base::Bytes encodeBinaryVideoFrame(const CompanionH264Frame& frame);
  static Result<CompanionH264Frame> decodeBinaryVideoFrame(base::ByteView bytes);

  // Cursor readers: read big-endian at `cursor` and advance past the value;
  // invalidFrameLength when too few bytes remain.
  static Result<std::int64_t> readInt64(base::ByteView bytes, std::size_t& cursor);
  static Result<std::int32_t> readInt32(base::ByteView bytes, std::size_t& cursor);
  static Result<base::Uuid> readUUID(base::ByteView bytes, std::size_t& cursor);

  // The unsigned length at the start of a 4-byte prefix.
  static std::uint32_t readUInt32(base::ByteView prefix);

  // HMAC-SHA256 under the session key over the label, the fingerprint's
  // UTF-8, one zero byte, the client nonce and the server nonce.
  static base::crypto::Digest32 serverProof(base::ByteView sessionKey, std::string_view clientFingerprint,
                                            base::ByteView clientNonce, base::ByteView serverNonce);

  // Secure random bytes; authenticationFailed when the generator fails.
  static Result<base::Bytes> randomBytes(std::size_t count);
};

}  // namespace tandrel::protocol
