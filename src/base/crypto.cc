/*
 * Wraps OpenSSL for key agreement, key derivation, hashing, authenticated encryption and signature
 * checks. The sealing functions meet in sealInto; the opening functions go through
 * ChaChaPolyOpener, which needs start, then reads up to the end, then finish, where the tag is
 * checked. A sealed box is nonce, ciphertext, tag, and both directions depend on that order. Bad
 * input comes back as a CryptoError, or as false from the comparison and signature checks, while a
 * failing hash or MAC aborts the process. The fetched algorithm objects are shared between calls.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tandrel::base::crypto {
namespace {

// These deleters tie the OpenSSL objects to unique_ptr, so the early returns further down need no
// clean-up code.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

// X25519 keys and ChaCha20-Poly1305 keys share this length. The cipher calls take the key as a
// bare pointer, so a shorter key would be read past its end if the size were not checked first.
constexpr std::size_t kKeySize = 32;

Unexpected<CryptoError> failure(std::string message) { return unexpected(CryptoError{std::move(message)}); }

// Operations without an error path (hashing, MAC) only fail when the library
// itself is broken or out of memory; the process cannot go on then.
[[noreturn]] void libraryFailure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Algorithm objects are fetched once; OpenSSL allows sharing them between threads.
EVP_MAC* hmacAlgorithm() {
  // C++ runs this initialiser once even when threads arrive together. The object is kept for the
  // life of the process, so a caller must not free it.
  static EVP_MAC* mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!fetched) libraryFailure("HMAC fetch");
    return fetched;
  }();
  return mac;
}

EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!fetched) libraryFailure("HKDF fetch");
    return fetched;
  }();
  return kdf;
}

const EVP_MD* sha256Algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) libraryFailure("SHA256 fetch");
    return fetched;
  }();
  return md;
}

// A missing cipher ends the process here, although sealing and opening can report errors, so their
// code never has to handle a null algorithm.
const EVP_CIPHER* chaChaPolyAlgorithm() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!fetched) libraryFailure("ChaCha20-Poly1305 fetch");
    return fetched;
  }();
  return cipher;
}

// EVP lengths are int; the protocol's units stay far below that.
bool fitsInt(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// `length` goes in as the room available and comes back as the bytes written. Checking it as well
// as the return code keeps a shorter key from passing as a zero-padded Key32.
Expected<Key32, CryptoError> rawKey(EVP_PKEY* key, bool privatePart) {
  Key32 out{};
  std::size_t length = out.size();
  int ok = privatePart ? EVP_PKEY_get_raw_private_key(key, out.data(), &length)
                       : EVP_PKEY_get_raw_public_key(key, out.data(), &length);
  if (ok != 1 || length != out.size()) return failure("could not export the X25519 key");
  return out;
}

// Copies both halves out of the OpenSSL key, so the result does not depend on `key`, which the
// caller still owns and frees.
Expected<X25519KeyPair, CryptoError> pairFrom(EVP_PKEY* key) {
  auto privateKey = rawKey(key, true);
  if (!privateKey) return unexpected(std::move(privateKey).error());
  auto publicKey = rawKey(key, false);
  if (!publicKey) return unexpected(std::move(publicKey).error());
  return X25519KeyPair{*privateKey, *publicKey};
}

// The parameter holds only a pointer and a length, so the bytes must stay alive until the OpenSSL
// call that uses it has returned.
OSSL_PARAM octetParam(const char* name, ByteView bytes) {
  // OpenSSL only reads these buffers; the cast drops a const its API lacks.
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()),
                                           bytes.size());
}

// Encrypts `parts` as one continuous message under one tag. Sizes are not checked here: the caller
// must have verified the key, the nonce and that the lengths fit an int, and must provide room for
// the sum of the parts and for the tag. The output may lie exactly on the input, as
// chaChaPolySealInPlace does with its single part.
Expected<void, CryptoError> sealInto(ByteView key, ByteView nonce, std::span<const ByteView> parts,
                                     ByteView aad, std::uint8_t* ciphertextOut, std::uint8_t* tagOut) {
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context ||
      EVP_EncryptInit_ex2(context.get(), chaChaPolyAlgorithm(), key.data(), nonce.data(), nullptr) != 1) {
    return failure("could not start sealing");
  }
  // A null output pointer tells OpenSSL to authenticate these bytes without encrypting them. This
  // has to come before the plaintext, because the tag is computed over the additional data first.
  if (!aad.empty() &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return failure("could not authenticate the additional data");
  }
  for (ByteView part : parts) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(context.get(), ciphertextOut, &length, part.data(),
                          static_cast<int>(part.size())) != 1) {
      return failure("could not seal");
    }
    // ChaCha20 is a stream cipher, so an update writes as many bytes as it reads: parts of 3 and 5
    // bytes land at offsets 0 and 3, and the final call adds no ciphertext.
    ciphertextOut += part.size();
  }
  if (EVP_EncryptFinal_ex(context.get(), ciphertextOut, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaPolyTagSize),
                          tagOut) != 1) {
    return failure("could not finish sealing");
  }
  return {};
}

// Adds one box to the end of `out` and keeps the bytes before it. Growing may move the buffer, so
// the key, nonce, parts and additional data must not point into `out`.
Expected<void, CryptoError> sealAppend(ByteView key, ByteView nonce, std::span<const ByteView> parts,
                                       ByteView aad, Bytes& out) {
  if (key.size() != kKeySize) return failure("a ChaCha20-Poly1305 key has 32 bytes");
  if (nonce.size() != kChaChaPolyNonceSize) return failure("a ChaCha20-Poly1305 nonce has 12 bytes");
  std::size_t plaintextSize = 0;
  for (ByteView part : parts) {
    // Testing the part on its own first keeps the sum from wrapping, since both terms are then at
    // most INT_MAX.
    if (!fitsInt(part.size()) || !fitsInt(plaintextSize + part.size())) {
      return failure("input too large to seal");
    }
    plaintextSize += part.size();
  }
  if (!fitsInt(aad.size())) return failure("input too large to seal");
  const std::size_t start = out.size();
  out.resize(start + kChaChaPolyOverhead + plaintextSize);
  // With 5 bytes of plaintext the nonce fills bytes 0 to 11 of the box, the ciphertext 12 to 16,
  // and the tag starts at 17.
  std::uint8_t* box = out.data() + start;
  std::copy(nonce.begin(), nonce.end(), box);
  auto sealed = sealInto(key, nonce, parts, aad, box + kChaChaPolyNonceSize,
                         box + kChaChaPolyNonceSize + plaintextSize);
  // Nothing half-written stays behind on failure.
  if (!sealed) out.resize(start);
  return sealed;
}

Expected<void, CryptoError> sealAppendWithRandomNonce(ByteView key, std::span<const ByteView> parts,
                                                      ByteView aad, Bytes& out) {
  std::array<std::uint8_t, kChaChaPolyNonceSize> nonce{};
  // Reusing a nonce under the same key breaks ChaCha20-Poly1305, so a failed generator stops the
  // seal here, before `out` has been touched.
  auto filled = fillRandom(nonce);
  if (!filled) return filled;
  return sealAppend(key, nonce, parts, aad, out);
}

}  // namespace

Expected<void, CryptoError> fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes counts in int, so a larger request is filled in pieces of at most INT_MAX bytes.
    // An empty span succeeds without a call.
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return failure("the system random generator failed");
    }
    out = out.subspan(chunk);
  }
  return {};
}

Expected<Bytes, CryptoError> randomBytes(std::size_t count) {
  Bytes out(count);
  auto filled = fillRandom(out);
  if (!filled) return unexpected(std::move(filled).error());
  return out;
}

Expected<X25519KeyPair, CryptoError> X25519KeyPair::generate() {
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &generated) != 1) {
    return failure("could not generate an X25519 key");
  }
  // Owns the generated key from here on; pairFrom only borrows it.
  Pkey key(generated);
  return pairFrom(key.get());
}

// The private half is enough to restore a pair: OpenSSL computes the public half while loading,
// and pairFrom reads it back.
Expected<X25519KeyPair, CryptoError> X25519KeyPair::fromPrivateKey(ByteView rawPrivateKey) {
  if (rawPrivateKey.size() != kKeySize) return failure("an X25519 private key has 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, rawPrivateKey.data(),
                                        rawPrivateKey.size()));
  if (!key) return failure("could not load the X25519 private key");
  return pairFrom(key.get());
}

Expected<Key32, CryptoError> x25519SharedSecret(ByteView privateKey, ByteView peerPublicKey) {
  if (privateKey.size() != kKeySize) return failure("an X25519 private key has 32 bytes");
  if (peerPublicKey.size() != kKeySize) return failure("an X25519 public key has 32 bytes");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                        peerPublicKey.size()));
  if (!own || !peer) return failure("could not load the X25519 keys");
  // The context is built on our private key and the peer's public key is attached to it. The peer
  // gets the same 32 bytes with the roles swapped.
  PkeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 secret{};
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result, so a low-order peer key fails here.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return failure("X25519 key agreement failed");
  }
  return secret;
}

Expected<Bytes, CryptoError> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info,
                                        std::size_t length) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so 255 * 32 = 8160
  // bytes is the most it can produce.
  if (length == 0 || length > 255 * 32) return failure("HKDF-SHA256 output length out of range");
  KdfContext context(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!context) return failure("could not start HKDF");
  // An array rather than a literal, because the parameter constructor takes a non-const char*. The
  // size 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. `count` leaves no gap when salt or info
  // is absent, so the marker directly follows the last entry in use, which is where OpenSSL stops
  // reading.
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = octetParam(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
  // An empty salt is the same as the default (HashLen zero bytes) for HMAC.
  if (!salt.empty()) params[count++] = octetParam(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[count++] = octetParam(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    return failure("HKDF-SHA256 failed");
  }
  return out;
}

// The braces select the initializer_list overload, so this does not call itself.
Digest32 hmacSha256(ByteView key, ByteView data) { return hmacSha256(key, {data}); }

// The result equals the MAC of the parts joined together. Nothing marks their borders: {"ab", "c"}
// and {"a", "bc"} give the same value, so a caller that needs them told apart must put lengths or
// separators in the data.
Digest32 hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  MacContext context(EVP_MAC_CTX_new(hmacAlgorithm()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null key pointer is refused even when its length is 0.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* keyData = key.empty() ? &kNoKey : key.data();
  if (!context || EVP_MAC_init(context.get(), keyData, key.size(), params) != 1) {
    libraryFailure("HMAC init");
  }
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(context.get(), part.data(), part.size()) != 1) {
      libraryFailure("HMAC update");
    }
  }
  Digest32 out{};
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    libraryFailure("HMAC final");
  }
  return out;
}

Digest32 sha256(ByteView data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

// `context_` is an untyped pointer to an EVP_MD_CTX, hence the casts. Construction aborts rather
// than leave it null, so update and finish use it without a check.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), sha256Algorithm(), nullptr) != 1) {
    libraryFailure("SHA256 init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(ByteView data) {
  // Empty data does not change the hash, so it is skipped together with its possibly null pointer.
  if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) {
    libraryFailure("SHA256 update");
  }
}

// Ends the hash. The context is not initialised again afterwards, so neither update nor finish may
// follow on the same object.
Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length) != 1 ||
      length != out.size()) {
    libraryFailure("SHA256 final");
  }
  return out;
}

Expected<void, CryptoError> chaChaPolySealAppend(ByteView key, ByteView plaintext, ByteView aad,
                                                 Bytes& out) {
  return sealAppendWithRandomNonce(key, std::span<const ByteView>(&plaintext, 1), aad, out);
}

// Produces one box whose plaintext is the parts in order, without first joining them in a buffer.
Expected<void, CryptoError> chaChaPolySealPartsAppend(ByteView key, std::span<const ByteView> plaintextParts,
                                                      ByteView aad, Bytes& out) {
  return sealAppendWithRandomNonce(key, plaintextParts, aad, out);
}

// The caller answers for the nonce here: it must not repeat under the same key. The other sealing
// functions draw a random one.
Expected<void, CryptoError> chaChaPolySealAppendWithNonce(ByteView key, ByteView nonce,
                                                          ByteView plaintext, ByteView aad,
                                                          Bytes& out) {
  return sealAppend(key, nonce, std::span<const ByteView>(&plaintext, 1), aad, out);
}

// Takes ownership of `context`, but only views the ciphertext and tag, so the box must outlive the
// opener.
ChaChaPolyOpener::ChaChaPolyOpener(void* context, ByteView ciphertext, ByteView tag)
    : context_(context), ciphertext_(ciphertext), tag_(tag) {}

ChaChaPolyOpener::ChaChaPolyOpener(ChaChaPolyOpener&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), ciphertext_(other.ciphertext_), tag_(other.tag_) {}

ChaChaPolyOpener& ChaChaPolyOpener::operator=(ChaChaPolyOpener&& other) noexcept {
  // Without this test, assigning an opener to itself would free the context and then store the
  // dangling pointer again.
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
    ciphertext_ = other.ciphertext_;
    tag_ = other.tag_;
  }
  return *this;
}

ChaChaPolyOpener::~ChaChaPolyOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

Expected<ChaChaPolyOpener, CryptoError> ChaChaPolyOpener::start(ByteView key, ByteView box, ByteView aad) {
  if (key.size() != kKeySize) return failure("a ChaCha20-Poly1305 key has 32 bytes");
  // The smallest box is a nonce and a tag around an empty plaintext. The check also keeps the size
  // subtraction at the end from wrapping.
  if (box.size() < kChaChaPolyOverhead) return failure("sealed box too short");
  if (!fitsInt(box.size()) || !fitsInt(aad.size())) return failure("input too large to open");
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The box begins with its nonce, so its data pointer doubles as the nonce argument.
  if (!context ||
      EVP_DecryptInit_ex2(context.get(), chaChaPolyAlgorithm(), key.data(), box.data(), nullptr) != 1) {
    return failure("could not start opening");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return failure("could not authenticate the additional data");
  }
  return ChaChaPolyOpener(context.release(), box.subspan(kChaChaPolyNonceSize, box.size() - kChaChaPolyOverhead),
                          box.last(kChaChaPolyTagSize));
}

// Decrypts the next out.size() bytes, so a box can be opened piece by piece. What it writes is not
// authenticated yet: a caller must not act on it until finish has succeeded, and must discard it
// otherwise.
Expected<void, CryptoError> ChaChaPolyOpener::read(std::span<std::uint8_t> out) {
  if (!context_) return failure("the opener is spent");
  if (out.size() > ciphertext_.size()) return failure("read past the end of the box");
  if (out.empty()) return {};
  int length = 0;
  if (EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(context_), out.data(), &length, ciphertext_.data(),
                        static_cast<int>(out.size())) != 1) {
    return failure("could not open");
  }
  // Moves on only after a successful update; finish relies on this view being empty once the whole
  // box has been read.
  ciphertext_ = ciphertext_.subspan(out.size());
  return {};
}

Expected<void, CryptoError> ChaChaPolyOpener::finish() {
  if (!context_) return failure("the opener is spent");
  // Refusing here leaves the context in place, so the caller can still read the rest and call
  // finish again.
  if (!ciphertext_.empty()) return failure("the box was not read to its end");
  // Taking the context out before the tag is checked makes the opener spent whether or not
  // authentication succeeds, and frees the context on both paths.
  CipherContext context(static_cast<EVP_CIPHER_CTX*>(std::exchange(context_, nullptr)));
  // The final call wants an output pointer, though a stream cipher has no bytes left to write at
  // this point.
  std::uint8_t none[1];
  int length = 0;
  // The tag is only read by OpenSSL; its API takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_.size()),
                          const_cast<std::uint8_t*>(tag_.data())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), none, &length) != 1) {
    return failure("authentication failed");
  }
  return {};
}

Expected<Bytes, CryptoError> chaChaPolyOpen(ByteView key, ByteView box, ByteView aad) {
  auto opener = ChaChaPolyOpener::start(key, box, aad);
  if (!opener) return unexpected(std::move(opener).error());
  Bytes plaintext(opener->remaining());
  auto read = opener->read(plaintext);
  // After a failed read, its error is carried forward and finish is not called, so both kinds of
  // failure reach the same wipe.
  auto finished = read ? opener->finish() : read;
  if (!finished) {
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return unexpected(std::move(finished).error());
  }
  return plaintext;
}

// The caller leaves room for the nonce in front of its plaintext and for the tag behind it. Both
// gaps are filled and the text between them is replaced by its ciphertext. A failure does not
// restore the box.
Expected<void, CryptoError> chaChaPolySealInPlace(ByteView key, ByteView aad, std::span<std::uint8_t> box) {
  if (key.size() != kKeySize) return failure("a ChaCha20-Poly1305 key has 32 bytes");
  if (box.size() < kChaChaPolyOverhead) return failure("sealed box too short");
  if (!fitsInt(box.size()) || !fitsInt(aad.size())) return failure("input too large to seal");
  auto filled = fillRandom(box.first(kChaChaPolyNonceSize));
  if (!filled) return filled;
  std::uint8_t* text = box.data() + kChaChaPolyNonceSize;
  const std::size_t size = box.size() - kChaChaPolyOverhead;
  const ByteView plaintext(text, size);
  return sealInto(key, box.first(kChaChaPolyNonceSize), std::span<const ByteView>(&plaintext, 1), aad, text,
                  text + size);
}

Expected<void, CryptoError> chaChaPolyOpenInPlace(ByteView key, ByteView aad, std::span<std::uint8_t> box) {
  auto opener = ChaChaPolyOpener::start(key, box, aad);
  if (!opener) return unexpected(std::move(opener).error());
  // Covers exactly the ciphertext inside the box, so the plaintext replaces it byte for byte while
  // nonce and tag stay as they are.
  const auto text = box.subspan(kChaChaPolyNonceSize, opener->remaining());
  auto read = opener->read(text);
  auto finished = read ? opener->finish() : read;
  if (!finished) {
    // The ciphertext was decrypted over itself, so after this wipe the box cannot be opened again.
    // A failure in start, by contrast, leaves it unchanged.
    OPENSSL_cleanse(text.data(), text.size());
    return finished;
  }
  return {};
}

// The running time depends on the length but not on where the contents differ, so comparing a MAC
// does not reveal how many leading bytes matched.
bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A malformed key, a library error and a wrong signature all give false, so the caller cannot tell
// them apart.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing, which is also why the message is
  // passed whole in one call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace tandrel::base::crypto
