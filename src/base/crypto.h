#pragma once

// Thin wrappers over OpenSSL 3 for the primitives the protocol uses. Every
// function that can fail returns Expected; none throws.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/expected.h"

namespace tandrel::base::crypto {

struct CryptoError {
  std::string message;  // never carries key material
  bool operator==(const CryptoError&) const = default;
};

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kChaChaPolyNonceSize = 12;
inline constexpr std::size_t kChaChaPolyTagSize = 16;
inline constexpr std::size_t kChaChaPolyOverhead = kChaChaPolyNonceSize + kChaChaPolyTagSize;

// Secure random bytes from the system generator.
Expected<void, CryptoError> fillRandom(std::span<std::uint8_t> out);
Expected<Bytes, CryptoError> randomBytes(std::size_t count);

// Curve25519 key agreement (RFC 7748) with raw 32-byte keys.
struct X25519KeyPair {
  Key32 privateKey{};
  Key32 publicKey{};

  static Expected<X25519KeyPair, CryptoError> generate();
  // Rebuilds the pair from a stored raw private key; fails unless it is 32 bytes.
  static Expected<X25519KeyPair, CryptoError> fromPrivateKey(ByteView rawPrivateKey);
};
Expected<Key32, CryptoError> x25519SharedSecret(ByteView privateKey, ByteView peerPublicKey);

// HKDF-SHA256 (RFC 5869), extract and expand.
Expected<Bytes, CryptoError> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info,
                                        std::size_t length);

// HMAC-SHA256 (RFC 2104 / 4231), one-shot and over several parts.
Digest32 hmacSha256(ByteView key, ByteView data);
Digest32 hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

// SHA-256, one-shot and streaming.
Digest32 sha256(ByteView data);
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void update(ByteView data);
  Digest32 finish();  // the object is spent afterwards

 private:
  void* context_;  // EVP_MD_CTX
};

// ChaCha20-Poly1305 (RFC 8439) in the combined box form: nonce (12),
// ciphertext (as long as the plaintext), tag (16).
//
// Appends the box for `plaintext` to `out` with a fresh random nonce, so a
// caller can put a header in front without copying the ciphertext.
Expected<void, CryptoError> chaChaPolySealAppend(ByteView key, ByteView plaintext, ByteView aad,
                                                 Bytes& out);
// The same with a given nonce (for test vectors).
Expected<void, CryptoError> chaChaPolySealAppendWithNonce(ByteView key, ByteView nonce,
                                                          ByteView plaintext, ByteView aad,
                                                          Bytes& out);
// The same over a plaintext given in parts, sealed as their concatenation,
// so a caller need not join them first.
Expected<void, CryptoError> chaChaPolySealPartsAppend(ByteView key, std::span<const ByteView> plaintextParts,
                                                      ByteView aad, Bytes& out);
// Opens a combined box; fails on a short box, a wrong key or any changed byte.
Expected<Bytes, CryptoError> chaChaPolyOpen(ByteView key, ByteView box, ByteView aad);

// In place, each in one pass of the cipher. `box` is a whole combined box:
// sealing writes a fresh random nonce into its first 12 bytes, encrypts the
// plaintext that follows where it lies and writes the tag into the last 16;
// opening decrypts the ciphertext where it lies and checks the tag, wiping
// the decrypted bytes when the tag is wrong.
Expected<void, CryptoError> chaChaPolySealInPlace(ByteView key, ByteView aad, std::span<std::uint8_t> box);
Expected<void, CryptoError> chaChaPolyOpenInPlace(ByteView key, ByteView aad, std::span<std::uint8_t> box);

// Opens a combined box piece by piece, so the caller can place each part of
// the plaintext where it belongs without copying. Nothing read may be acted
// on before finish() succeeds.
class ChaChaPolyOpener {
 public:
  // Fails on a bad key or a box shorter than nonce and tag. `box` must
  // outlive the opener.
  static Expected<ChaChaPolyOpener, CryptoError> start(ByteView key, ByteView box, ByteView aad);
  ChaChaPolyOpener(ChaChaPolyOpener&&) noexcept;
  ChaChaPolyOpener& operator=(ChaChaPolyOpener&&) noexcept;
  ~ChaChaPolyOpener();

  // Plaintext bytes not yet read.
  std::size_t remaining() const { return ciphertext_.size(); }
  // Decrypts the next out.size() bytes; at most remaining().
  Expected<void, CryptoError> read(std::span<std::uint8_t> out);
  // Checks the tag; fails unless every byte was read and the box is authentic.
  Expected<void, CryptoError> finish();

 private:
  ChaChaPolyOpener(void* context, ByteView ciphertext, ByteView tag);

  void* context_;  // EVP_CIPHER_CTX
  ByteView ciphertext_;
  ByteView tag_;
};

// Ed25519 (RFC 8032): whether `signature` (64 bytes) signs exactly
// `message` under the raw 32-byte `publicKey`. Wrong sizes are false.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// Compares without leaking where the inputs differ; different lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace tandrel::base::crypto
