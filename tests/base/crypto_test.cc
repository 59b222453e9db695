/*
 * Checks the crypto wrappers in two ways: fixed vectors pin the exact bytes, and round trips
 * compare one form of a call with another. Small helpers build byte strings from hex, runs or
 * repeats, and AeadVector supplies one known ChaCha20-Poly1305 message to most of the cipher
 * tests. Each test makes its own copy of that vector, so a changed byte never reaches another
 * test. Sealed data travels as a box of nonce, ciphertext and tag, and the tests depend on that
 * order. Refusals are tested beside successes, mostly with inputs one byte or one bit off.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tandrel::base::crypto {
namespace {

// Parses a hex literal for a vector. EXPECT is used because gtest's ASSERT macros need a function
// returning void; a mistyped literal therefore fails the test, but the caller still goes on with
// whatever was parsed.
Bytes hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(fromHex(text, out)) << text;
  return out;
}

// Bytes counting up from first, the end left out. The bounds are int so that the end can be 0x100:
// range(0xb0, 0x100) gives 80 bytes and its last is 0xff, an end that a byte could not express.
Bytes range(int first, int endExclusive) {
  Bytes out;
  for (int b = first; b < endExclusive; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The constructor takes the count first, the reverse of this helper's own order.
Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// RFC 8439 section 2.8.2.
struct AeadVector {
  // 32 bytes, 0x80 to 0x9f, the key length the cipher requires.
  Bytes key = range(0x80, 0xa0);
  Bytes nonce = hex("070000004041424344454647");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // As long as the plaintext, 114 bytes, because ChaCha20 is a stream cipher and adds no padding;
  // the tag is kept apart in its own field.
  Bytes ciphertext = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  Bytes tag = hex("1ae10b594f09e26a7e902ecbd0600691");

  // Joins the parts in the order the open calls expect: 12 bytes of nonce, 114 of ciphertext and
  // 16 of tag, 142 in all.
  Bytes box() const {
    Bytes out = nonce;
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
  }
};

TEST(ChaChaPoly, SealsTheRfc8439VectorAfterExistingBytes) {
  AeadVector v;
  Bytes out = toBytes("head");
  // Sealing with a given nonce makes the output repeatable, so it can be compared byte for byte.
  // The call must append: the four bytes already in out stay in front and the box follows, 146
  // bytes together.
  ASSERT_TRUE(chaChaPolySealAppendWithNonce(v.key, v.nonce, v.plaintext, v.aad, out));
  Bytes expected = toBytes("head");
  Bytes box = v.box();
  expected.insert(expected.end(), box.begin(), box.end());
  EXPECT_EQ(toHex(out), toHex(expected));
}

TEST(ChaChaPoly, OpensTheRfc8439Vector) {
  AeadVector v;
  auto opened = chaChaPolyOpen(v.key, v.box(), v.aad);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(ChaChaPoly, AnyChangedByteFailsToOpen) {
  AeadVector v;
  const Bytes box = v.box();
  // Visits all 142 positions, so nonce, ciphertext and tag are each covered. A changed nonce fails
  // too, since it alters the one-time key from which the tag is computed.
  for (std::size_t i = 0; i < box.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy on each pass keeps the difference to a single bit; flipping bits in one shared
    // box would pile up the changes.
    Bytes changed = box;
    changed[i] ^= 0x01;
    EXPECT_FALSE(chaChaPolyOpen(v.key, changed, v.aad));
  }
  Bytes otherAad = v.aad;
  otherAad.back() ^= 0x80;
  EXPECT_FALSE(chaChaPolyOpen(v.key, box, otherAad));
  // Additional data that was sealed in must be given again when opening; leaving it out counts as
  // a mismatch.
  EXPECT_FALSE(chaChaPolyOpen(v.key, box, {}));
  Bytes otherKey = v.key;
  otherKey[0] ^= 1;
  EXPECT_FALSE(chaChaPolyOpen(otherKey, box, v.aad));
}

TEST(ChaChaPoly, InPlaceSealAndOpenAgreeWithTheCombinedForm) {
  AeadVector v;
  // 63 and 65 lie on either side of the cipher's 64-byte block, 0 leaves only nonce and tag, and
  // 70000 makes a run of many blocks that ends in a partial one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    // The in-place form needs the box at its final size beforehand: room for the nonce, then the
    // plaintext, then room for the tag. No nonce is passed in; what the first 12 bytes hold after
    // sealing is what opening reads as the nonce.
    Bytes box(kChaChaPolyNonceSize);
    box.insert(box.end(), plaintext.begin(), plaintext.end());
    box.resize(box.size() + kChaChaPolyTagSize);
    ASSERT_TRUE(chaChaPolySealInPlace(v.key, v.aad, box));
    // The combined open has to come before the in-place one, which overwrites the ciphertext in
    // this same box with plaintext.
    auto opened = chaChaPolyOpen(v.key, box, v.aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);

    ASSERT_TRUE(chaChaPolyOpenInPlace(v.key, v.aad, box));
    // The plaintext stays at its offset behind the nonce and the box is not shortened. At size 0
    // this comparison is trivially true, so the assertion above carries that case.
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), box.begin() + kChaChaPolyNonceSize));
  }
  // The RFC vector opens in place; a changed tag fails and leaves no plaintext.
  Bytes box = v.box();
  ASSERT_TRUE(chaChaPolyOpenInPlace(v.key, v.aad, box));
  EXPECT_TRUE(std::equal(v.plaintext.begin(), v.plaintext.end(), box.begin() + kChaChaPolyNonceSize));
  Bytes changed = v.box();
  changed.back() ^= 1;
  EXPECT_FALSE(chaChaPolyOpenInPlace(v.key, v.aad, changed));
  // Just the text region, bytes 12 to 125 of the 142. Zeros here show that the failed call cleared
  // the buffer, since neither the ciphertext nor the plaintext of this vector is all zeros.
  const auto text = std::span(changed).subspan(kChaChaPolyNonceSize, v.plaintext.size());
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b == 0; }));
  // 27 bytes, one fewer than nonce and tag need together, so not even an empty plaintext would
  // fit.
  Bytes tooShort(kChaChaPolyOverhead - 1);
  EXPECT_FALSE(chaChaPolySealInPlace(v.key, v.aad, tooShort));
  EXPECT_FALSE(chaChaPolyOpenInPlace(v.key, v.aad, tooShort));
}

TEST(ChaChaPoly, RefusesMalformedInput) {
  AeadVector v;
  // Each case spoils one input and keeps the other valid, so the refusal can only come from the
  // one named. The keys are one byte to either side of 32, and 27 bytes is one short of the
  // smallest box.
  struct Case {
    const char* name;
    Bytes key;
    Bytes box;
  } cases[] = {
      {"short key", Bytes(31), v.box()},
      {"long key", Bytes(33), v.box()},
      {"box of 27 bytes", v.key, Bytes(27)},
      {"empty box", v.key, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(chaChaPolyOpen(c.key, c.box, v.aad));
  }
  // A refused seal must leave the output as it was, because callers append to buffers that already
  // hold data. The key here is one byte short, then the nonce.
  Bytes out = toBytes("keep");
  EXPECT_FALSE(chaChaPolySealAppendWithNonce(Bytes(31), v.nonce, v.plaintext, v.aad, out));
  EXPECT_FALSE(chaChaPolySealAppendWithNonce(v.key, Bytes(11), v.plaintext, v.aad, out));
  EXPECT_EQ(out, toBytes("keep"));
}

TEST(ChaChaPoly, EmptyPlaintextRoundTripsWithFreshNonces) {
  Key32 key{};
  key[5] = 9;
  Bytes first;
  Bytes second;
  ASSERT_TRUE(chaChaPolySealAppend(key, {}, toBytes("aad"), first));
  ASSERT_TRUE(chaChaPolySealAppend(key, {}, toBytes("aad"), second));
  // With no plaintext the box is nonce and tag alone, 28 bytes.
  ASSERT_EQ(first.size(), kChaChaPolyOverhead);
  EXPECT_NE(first, second);  // random nonces
  auto opened = chaChaPolyOpen(key, first, toBytes("aad"));
  ASSERT_TRUE(opened);
  // An empty result inside a success differs from a failure, so the success is asserted first.
  EXPECT_TRUE(opened->empty());
}

TEST(ChaChaPoly, PartsSealAsTheirConcatenation) {
  AeadVector v;
  const ByteView whole(v.plaintext);
  // Pieces of 10, 0, 53 and 51 bytes make up the 114. The cuts at 10 and 63 fall inside the first
  // 64-byte cipher block, so the key stream must carry on from one part to the next, and the empty
  // part must change nothing.
  const ByteView parts[] = {whole.first(10), ByteView{}, whole.subspan(10, 53), whole.subspan(63)};
  Bytes box;
  ASSERT_TRUE(chaChaPolySealPartsAppend(v.key, parts, v.aad, box));
  ASSERT_EQ(box.size(), v.plaintext.size() + kChaChaPolyOverhead);
  // The call takes no nonce, so the box can't be matched against the vector's bytes; opening it is
  // the proof that the parts were joined in order.
  auto opened = chaChaPolyOpen(v.key, box, v.aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(ChaChaPolyOpener, ReadsInPiecesAndChecksTheTagLast) {
  AeadVector v;
  const Bytes box = v.box();
  auto opener = ChaChaPolyOpener::start(v.key, box, v.aad);
  ASSERT_TRUE(opener);
  ASSERT_EQ(opener->remaining(), v.plaintext.size());
  Bytes plaintext(v.plaintext.size());
  std::span<std::uint8_t> out(plaintext);
  // Pieces of 1, 8, 15, 22, 29 and 36 bytes reach 111, and the next, 43, is cut to the 3 that are
  // left. In the loop header the position must advance before the step grows, so that it moves by
  // the size just read.
  for (std::size_t at = 0, step = 1; at < out.size(); at += step, step += 7) {
    step = std::min(step, out.size() - at);
    ASSERT_TRUE(opener->read(out.subspan(at, step)));
  }
  EXPECT_EQ(opener->remaining(), 0u);
  // Asking for more than remains is refused, and the refusal must not disturb the tag check that
  // follows.
  EXPECT_FALSE(opener->read(std::span<std::uint8_t>(plaintext).first(1)));
  ASSERT_TRUE(opener->finish());
  EXPECT_EQ(plaintext, v.plaintext);
  EXPECT_FALSE(opener->finish());  // spent
}

TEST(ChaChaPolyOpener, RefusesUnreadBytesAndBadTags) {
  AeadVector v;
  Bytes box = v.box();
  auto partial = ChaChaPolyOpener::start(v.key, box, v.aad);
  ASSERT_TRUE(partial);
  Bytes some(10);
  ASSERT_TRUE(partial->read(some));
  // The box is intact, but only 10 of its 114 bytes were read, so the tag can't be confirmed yet
  // and finishing must fail.
  EXPECT_FALSE(partial->finish());

  box.back() ^= 1;
  auto tampered = ChaChaPolyOpener::start(v.key, box, v.aad);
  ASSERT_TRUE(tampered);
  Bytes all(tampered->remaining());
  // Reading succeeds even though the tag is wrong. Plaintext from read() is therefore unverified
  // until finish() succeeds, and a caller must not act on it earlier.
  ASSERT_TRUE(tampered->read(all));
  EXPECT_FALSE(tampered->finish());

  EXPECT_FALSE(ChaChaPolyOpener::start(v.key, Bytes(27), v.aad));
  // This box still has the altered tag, but start() accepted it above with a good key, so the
  // refusal here is due to the 31-byte key.
  EXPECT_FALSE(ChaChaPolyOpener::start(Bytes(31), box, v.aad));
  const Bytes intact = v.box();
  auto moved = ChaChaPolyOpener::start(v.key, intact, v.aad);
  ASSERT_TRUE(moved);
  // Moving must carry the whole state over: the new object reads from the beginning and verifies
  // the tag by itself.
  ChaChaPolyOpener target = std::move(*moved);
  Bytes plaintext(target.remaining());
  ASSERT_TRUE(target.read(plaintext));
  EXPECT_TRUE(target.finish());
  EXPECT_EQ(plaintext, v.plaintext);
}

// RFC 5869 appendix A, cases 1 to 3.
TEST(Hkdf, Rfc5869Vectors) {
  // The length counts bytes while okm is hex, two digits for each. 42 bytes take two SHA-256
  // outputs (32 + 10) and 82 take three (32 + 32 + 18), so chaining and cutting the last block are
  // both exercised.
  struct Case {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"basic", repeated(0x0b, 22), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", repeated(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = hkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().message;
    EXPECT_EQ(toHex(*okm), c.okm);
  }
}

TEST(Hkdf, RefusesLengthsOutOfRange) {
  // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in all,
  // is the most it can give. The limit itself passes and one byte more fails; zero is refused as
  // well.
  EXPECT_FALSE(hkdfSha256(Bytes(32), {}, {}, 0));
  EXPECT_TRUE(hkdfSha256(Bytes(32), {}, {}, 255 * 32));
  EXPECT_FALSE(hkdfSha256(Bytes(32), {}, {}, 255 * 32 + 1));
}

// RFC 4231 test cases 1 to 7 (case 5 compares the truncated 128 bits).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {"1", repeated(0x0b, 20), toBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(0x01, 0x1a), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 truncated", repeated(0x0c, 20), toBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeated(0xaa, 131), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeated(0xaa, 131),
       toBytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.mac;
    // The expected text sets how much is compared: 64 digits for a full digest, 32 for the
    // truncated case.
    EXPECT_EQ(toHex(hmacSha256(c.key, c.data)).substr(0, expected.size()), expected);
  }
}

TEST(HmacSha256, PartsEqualTheirConcatenation) {
  Bytes key = range(1, 33);
  Bytes whole = toBytes("server-proof input split in parts");
  ByteView view(whole);
  auto oneShot = hmacSha256(key, whole);
  // Splits the 33 bytes into 6, 0 and 27; the empty view in the middle must not alter the result.
  EXPECT_EQ(hmacSha256(key, {view.first(6), view.subspan(6, 0), view.subspan(6)}), oneShot);
  EXPECT_EQ(hmacSha256(key, {}), hmacSha256(key, ByteView{}));
  EXPECT_NE(hmacSha256(key, {view.first(5)}), oneShot);
  // An empty key is legal HMAC (it is padded with zeros like any short key).
  EXPECT_EQ(hmacSha256({}, whole), hmacSha256(Bytes(32), whole));
}

TEST(Sha256, KnownDigestsOneShotAndStreaming) {
  EXPECT_EQ(toHex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(sha256(toBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes, the shortest length whose padding spills into a second block: 56 + 1 + 8 is 65, over
  // the 64-byte block.
  Bytes data = toBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  Sha256 streaming;
  for (std::size_t i = 0; i < data.size(); i += 7) {
    // Eight updates of 7 bytes each. The min() matters only if the message is changed to a length
    // that is not a multiple of 7.
    streaming.update(ByteView(data).subspan(i, std::min<std::size_t>(7, data.size() - i)));
  }
  EXPECT_EQ(toHex(streaming.finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748KeysAndSharedSecret) {
  auto alice = X25519KeyPair::fromPrivateKey(
      hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519KeyPair::fromPrivateKey(
      hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice);
  ASSERT_TRUE(bob);
  EXPECT_EQ(toHex(alice->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bob->publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto fromAlice = x25519SharedSecret(alice->privateKey, bob->publicKey);
  auto fromBob = x25519SharedSecret(bob->privateKey, alice->publicKey);
  ASSERT_TRUE(fromAlice);
  ASSERT_TRUE(fromBob);
  EXPECT_EQ(toHex(*fromAlice), shared);
  EXPECT_EQ(toHex(*fromBob), shared);
}

TEST(X25519, GeneratedPairsAgreeAndBadKeysFail) {
  auto a = X25519KeyPair::generate();
  auto b = X25519KeyPair::generate();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->privateKey, b->privateKey);
  // The private key alone is enough to restore a pair, because the public key is computed from it.
  auto reloaded = X25519KeyPair::fromPrivateKey(a->privateKey);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->publicKey, a->publicKey);
  EXPECT_EQ(x25519SharedSecret(a->privateKey, b->publicKey).value(),
            x25519SharedSecret(b->privateKey, a->publicKey).value());

  EXPECT_FALSE(X25519KeyPair::fromPrivateKey(Bytes(31)));
  EXPECT_FALSE(x25519SharedSecret(a->privateKey, Bytes(33)));
  EXPECT_FALSE(x25519SharedSecret(Bytes(16), b->publicKey));
  // A low-order point (here zero) would give an all-zero secret.
  EXPECT_FALSE(x25519SharedSecret(a->privateKey, Bytes(32)));
}

TEST(Random, FillsAndDiffers) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for nothing is a success with an empty result, not an error.
  EXPECT_TRUE(randomBytes(0).value().empty());
}

// Covers the answers only, not the timing. Unequal lengths give false whichever argument is
// shorter, and two empty inputs are equal.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual({}, {}));
  EXPECT_TRUE(constantTimeEqual(toBytes("abc"), toBytes("abc")));
  EXPECT_FALSE(constantTimeEqual(toBytes("abc"), toBytes("abd")));
  EXPECT_FALSE(constantTimeEqual(toBytes("abc"), toBytes("ab")));
  EXPECT_FALSE(constantTimeEqual({}, toBytes("a")));
}

TEST(Ed25519, VerifiesTheRfc8032VectorsAndRefusesAnyChange) {
  const Bytes publicKey = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes message = hex("72");
  const Bytes signature = hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(publicKey, message, signature));
  EXPECT_TRUE(ed25519Verify(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), {},
                            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")));
  // Steps of 7 over 64 bytes make ten flips, at 0, 7 and so on to 63. Five fall in each 32-byte
  // half, so both the point and the scalar of the signature are covered.
  for (std::size_t i = 0; i < signature.size(); i += 7) {
    SCOPED_TRACE(i);
    Bytes flipped = signature;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(publicKey, message, flipped));
  }
  EXPECT_FALSE(ed25519Verify(publicKey, hex("73"), signature));
  // The signed byte with a zero after it: the message length counts, not just its beginning.
  EXPECT_FALSE(ed25519Verify(publicKey, hex("7200"), signature));
  EXPECT_FALSE(ed25519Verify(Bytes(publicKey.begin(), publicKey.end() - 1), message, signature));
  EXPECT_FALSE(ed25519Verify(publicKey, message, Bytes(signature.begin(), signature.end() - 1)));
}

}  // namespace
}  // namespace tandrel::base::crypto
