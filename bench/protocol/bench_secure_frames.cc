// Seals and opens secure frames of 1 KiB, 64 KiB and 1 MiB with the codec and
// with raw OpenSSL EVP ChaCha20-Poly1305 on the same plaintexts, and prints
// the best throughput of each and the median ratio codec/raw of rounds run
// in turn. The frames are binary video frames, the large frames the codec
// carries. Target: 0.9 or more at 64 KiB and 1 MiB.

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

constexpr int kRounds = 15;
constexpr auto kRoundTime = std::chrono::milliseconds(30);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_secure_frames: %s\n", what);
  std::exit(1);
}

// MB/s of repeated calls during one round.
double roundThroughput(std::size_t bytesPerCall, const std::function<void()>& call) {
  std::size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 4; ++i) call();
    calls += 4;
    now = Clock::now();
  } while (now - start < kRoundTime);
  const double seconds = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(calls * bytesPerCall) / seconds / 1e6;
}

struct Comparison {
  double ours = 0;   // best MB/s
  double peer = 0;   // best MB/s
  double ratio = 0;  // median of the per-round ratios
};

// Rounds of ours and the peer in turn, so that both see the same load of a
// shared machine; the median of the paired ratios is the figure.
Comparison compare(std::size_t bytesPerCall, const std::function<void()>& ours, const std::function<void()>& peer) {
  Comparison result;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double a = roundThroughput(bytesPerCall, ours);
    const double b = roundThroughput(bytesPerCall, peer);
    result.ours = std::max(result.ours, a);
    result.peer = std::max(result.peer, b);
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  result.ratio = ratios[ratios.size() / 2];
  return result;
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
    raw.seal(key, header, plaintext, rawBox.data());
    const Comparison seal = compare(
        size,
        [&] {
          auto sealed = Codec::sealBinaryVideoFrameUnit(key, 0, frame);
          if (!sealed) fail("codec seal");
        },
        [&] { raw.seal(key, header, plaintext, rawBox.data()); });
    // Both start from the bytes as read from the socket: the codec's receiver
    // owns each unit (a new buffer, which the message keeps) and opens it in
    // place; the raw receiver reads into one reused buffer and decrypts into
    // another.
    Bytes rawReceived(rawBox.size());
    const Comparison open = compare(
        size,
        [&] {
          auto opened = Codec::openInPlace(Bytes(body.begin(), body.end()), key, 0);
          if (!opened) fail("codec open");
        },
        [&] {
          std::copy(rawBox.begin(), rawBox.end(), rawReceived.begin());
          raw.open(key, header, rawReceived, rawPlaintext.data());
        });

    const std::string label = std::to_string(size >> 10) + " KiB";
    for (auto [op, result] : {std::tuple{"seal", seal}, std::tuple{"open", open}}) {
      std::printf("%-8s %-5s %12.0f %12.0f %8.2f\n", label.c_str(), op, result.ours, result.peer, result.ratio);
      if (size >= (std::size_t{64} << 10) && result.ratio < 0.9) belowTarget = true;
    }
  }
  std::printf("ratio: median of %d paired rounds of %lld ms, codec / raw EVP\n", kRounds,
              static_cast<long long>(kRoundTime.count()));
  if (belowTarget) std::printf("note: a 64 KiB or 1 MiB ratio is below the 0.9 target\n");
  return 0;
}
