// Seals and opens secure frames of 1 KiB, 64 KiB and 1 MiB with the codec and
// with raw OpenSSL EVP ChaCha20-Poly1305 on the same plaintexts, and prints
// the throughput of each and the ratio codec/raw. The frames are binary video
// frames, the large frames the codec carries.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"

namespace {

using tandrel::base::ByteView;
using tandrel::base::Bytes;
using tandrel::protocol::CompanionH264Frame;
using Codec = tandrel::protocol::CompanionSecureFrameCodec;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr auto kRoundTime = std::chrono::milliseconds(40);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_secure_frames: %s\n", what);
  std::exit(1);
}

// Best throughput in MB/s over several rounds of repeated calls.
double throughput(std::size_t bytesPerCall, const std::function<void()>& call) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      for (int i = 0; i < 4; ++i) call();
      calls += 4;
      now = Clock::now();
    } while (now - start < kRoundTime);
    const double seconds = std::chrono::duration<double>(now - start).count();
    best = std::max(best, static_cast<double>(calls * bytesPerCall) / seconds / 1e6);
  }
  return best;
}

// The peer: one reused EVP context writing into preallocated buffers.
class RawChaChaPoly {
 public:
  RawChaChaPoly() : context_(EVP_CIPHER_CTX_new()) {
    if (!context_) fail("EVP_CIPHER_CTX_new");
  }
  ~RawChaChaPoly() { EVP_CIPHER_CTX_free(context_); }

  // Writes nonce, ciphertext and tag to `box` (plaintext size + 28).
  void seal(ByteView key, ByteView aad, ByteView plaintext, std::uint8_t* box) {
    int length = 0;
    if (RAND_bytes(box, 12) != 1 ||
        EVP_EncryptInit_ex2(context_, EVP_chacha20_poly1305(), key.data(), box, nullptr) != 1 ||
        EVP_EncryptUpdate(context_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(context_, box + 12, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context_, box + 12 + plaintext.size(), &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, box + 12 + plaintext.size()) != 1) {
      fail("raw seal");
    }
  }

  void open(ByteView key, ByteView aad, ByteView box, std::uint8_t* plaintext) {
    int length = 0;
    const std::size_t size = box.size() - 28;
    if (EVP_DecryptInit_ex2(context_, EVP_chacha20_poly1305(), key.data(), box.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(context_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(context_, plaintext, &length, box.data() + 12, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16,
                            const_cast<std::uint8_t*>(box.data() + 12 + size)) != 1 ||
        EVP_DecryptFinal_ex(context_, plaintext + size, &length) != 1) {
      fail("raw open");
    }
  }

 private:
  EVP_CIPHER_CTX* context_;
};

}  // namespace

int main() {
  const Bytes key = Codec::randomBytes(32).value();
  RawChaChaPoly raw;
  std::printf("%-8s %-5s %12s %12s %8s\n", "size", "op", "codec MB/s", "raw MB/s", "ratio");
  bool belowTarget = false;
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
    CompanionH264Frame frame;
    frame.avccPayload = Codec::randomBytes(size - 25).value();
    frame.isKeyFrame = true;
    const Bytes plaintext = Codec::encodeBinaryVideoFrame(frame);
    const auto header = Codec::header(0, Codec::kBinaryVideoFrameFlags);
    const Bytes unit = Codec::sealBinaryVideoFrameUnit(key, 0, frame).value();
    const ByteView body = ByteView(unit).subspan(Codec::kLengthPrefixSize);
    if (!Codec::open(body, key, 0)) fail("codec open");

    Bytes rawBox(size + 28);
    Bytes rawPlaintext(size);
    const double sealOurs = throughput(size, [&] {
      auto sealed = Codec::sealBinaryVideoFrameUnit(key, 0, frame);
      if (!sealed) fail("codec seal");
    });
    const double sealRaw = throughput(size, [&] { raw.seal(key, header, plaintext, rawBox.data()); });
    raw.seal(key, header, plaintext, rawBox.data());
    const double openOurs = throughput(size, [&] {
      auto opened = Codec::open(body, key, 0);
      if (!opened) fail("codec open");
    });
    const double openRaw = throughput(size, [&] { raw.open(key, header, rawBox, rawPlaintext.data()); });

    const std::string label = std::to_string(size >> 10) + " KiB";
    for (auto [op, ours, peer] : {std::tuple{"seal", sealOurs, sealRaw}, std::tuple{"open", openOurs, openRaw}}) {
      const double ratio = ours / peer;
      std::printf("%-8s %-5s %12.0f %12.0f %8.2f\n", label.c_str(), op, ours, peer, ratio);
      if (size == (std::size_t{1} << 20) && ratio < 0.9) belowTarget = true;
    }
  }
  if (belowTarget) std::printf("note: a 1 MiB ratio is below the 0.9 target\n");
  return 0;
}
