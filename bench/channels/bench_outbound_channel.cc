// Sends 1 MiB video frames through the outbound channel (sealed binary video
// frames, one unit in flight) over loopback TCP to a reader thread that
// splits and opens every unit, and sends the same bytes through the peer a
// user would otherwise pick: a TLS 1.3 stream with TLS_CHACHA20_POLY1305_SHA256
// (OpenSSL), written in 1 MiB writes to a reader thread that decrypts them.
// Each run carries at least 1 GiB; runs of the two alternate so both see the
// same load, and the median of the paired ratios is the figure (target 0.9).
// A plain socket and sealing alone are printed for reference, and when the
// target is missed, where the channel's time went.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#pragma GCC diagnostic pop

#include "base/crypto.h"
#include "platform/asio/asio_executor.h"
#include "platform/asio/tcp_connection.h"
#include "protocol/companion_length_prefixed_frame_decoder.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"
#include "protocol/companion_secure_outbound_channel.h"

namespace {

using tandrel::base::Bytes;
using tandrel::protocol::CompanionH264Frame;
using tandrel::protocol::CompanionSecureOutboundChannel;
using Codec = tandrel::protocol::CompanionSecureFrameCodec;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::size_t kFrameSize = 1 << 20;
constexpr int kFramesPerRun = 1024;  // 1 GiB of payload
constexpr int kRuns = 5;
constexpr std::size_t kReadSize = 1 << 18;
// Frames the producer keeps queued ahead of the channel, as the video route
// does through the completions.
constexpr int kFramesQueued = 2;
// Length prefix, header, nonce, tag and the 25-byte binary metadata.
constexpr std::size_t kUnitSize = kFrameSize + Codec::kLengthPrefixSize + Codec::kMinimumFrameSize + 25;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_outbound_channel: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

double megabytesPerSecond(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / seconds(elapsed) / 1e6;
}

std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& context) {
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(server), std::move(client)};
}

Bytes makePayload() {
  Bytes payload(kFrameSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return payload;
}

// ---- Plain socket (reference) ----

double plainRun(asio::io_context& context, const Bytes& payload) {
  auto [server, client] = loopbackPair(context);
  constexpr std::size_t total = kFrameSize * kFramesPerRun;
  const auto start = Clock::now();
  std::thread reader([&client = client] {
    std::vector<std::uint8_t> buffer(kReadSize);
    std::size_t received = 0;
    while (received < total) {
      std::error_code error;
      received += client.read_some(asio::buffer(buffer), error);
      if (error) fail("plain reader");
    }
  });
  for (int i = 0; i < kFramesPerRun; ++i) asio::write(server, asio::buffer(payload));
  reader.join();
  return megabytesPerSecond(total, Clock::now() - start);
}

// ---- TLS 1.3 peer ----

struct TlsContexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
};

// A throwaway self-signed P-256 certificate; the client does not verify it,
// as only the record layer is measured.
TlsContexts makeTlsContexts() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  if (!key || !certificate) fail("certificate key");
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  if (X509_sign(certificate, key, EVP_sha256()) == 0) fail("certificate signature");

  TlsContexts contexts{SSL_CTX_new(TLS_server_method()), SSL_CTX_new(TLS_client_method())};
  for (SSL_CTX* context : {contexts.server, contexts.client}) {
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(context, "TLS_CHACHA20_POLY1305_SHA256") != 1) {
      fail("TLS context");
    }
  }
  if (SSL_CTX_use_certificate(contexts.server, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(contexts.server, key) != 1) {
    fail("TLS certificate");
  }
  SSL_CTX_set_verify(contexts.client, SSL_VERIFY_NONE, nullptr);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return contexts;
}

double tlsRun(asio::io_context& context, const TlsContexts& contexts, const Bytes& payload) {
  auto [server, client] = loopbackPair(context);
  SSL* writer = SSL_new(contexts.server);
  SSL* reader = SSL_new(contexts.client);
  SSL_set_fd(writer, server.native_handle());
  SSL_set_fd(reader, client.native_handle());
  std::thread connecting([reader] {
    if (SSL_connect(reader) != 1) fail("TLS connect");
  });
  if (SSL_accept(writer) != 1) fail("TLS accept");
  connecting.join();
  const char* suite = SSL_CIPHER_get_name(SSL_get_current_cipher(writer));
  if (std::string_view(suite) != "TLS_CHACHA20_POLY1305_SHA256") fail("TLS cipher suite");

  constexpr std::size_t total = kFrameSize * kFramesPerRun;
  const auto start = Clock::now();
  std::thread reading([reader] {
    std::vector<std::uint8_t> buffer(kReadSize);
    std::size_t received = 0;
    while (received < total) {
      const int n = SSL_read(reader, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) fail("TLS read");
      received += static_cast<std::size_t>(n);
    }
  });
  for (int i = 0; i < kFramesPerRun; ++i) {
    if (SSL_write(writer, payload.data(), static_cast<int>(payload.size())) != static_cast<int>(payload.size())) {
      fail("TLS write");
    }
  }
  reading.join();
  const auto elapsed = Clock::now() - start;
  SSL_free(writer);
  SSL_free(reader);
  return megabytesPerSecond(total, elapsed);
}

// ---- The outbound channel ----

// Where one channel run spent its time, per unit.
struct ChannelProfile {
  double megabytesPerSecond = 0;
  double betweenUnits = 0;    // s: from one send's completion to the next send (sealing and hops)
  double inSend = 0;          // s: from the send to its completion (the socket write)
  double readerWaiting = 0;   // s: the reader blocked in read
  double readerSplitting = 0; // s: the reader splitting units
  double readerOpening = 0;   // s: the reader opening units
};

// The queues outlive the run: the connection still reports after cancel().
ChannelProfile channelRun(tandrel::platform::IoThreadPool& pool, tandrel::base::Executor& connectionQueue,
                          tandrel::base::Executor& channelQueue, const Bytes& payload) {
  auto [server, client] = loopbackPair(pool.context());
  auto connection = tandrel::platform::makeTcpConnection(std::move(server));
  connection->start(connectionQueue, [](const tandrel::network::ConnectionEvent&) {});

  // Send timings, written only on the channel's queue and read after the run.
  Clock::time_point lastCompletion{};
  Clock::duration between{}, inSend{};
  int sends = 0;
  auto channel = CompanionSecureOutboundChannel::create(
      channelQueue,
      [&, connection](Bytes unit, CompanionSecureOutboundChannel::SendCompletion completion) {
        const auto sentAt = Clock::now();
        if (sends++ > 0) between += sentAt - lastCompletion;
        connection->send(std::move(unit), [&, sentAt, completion = std::move(completion)](
                                              std::optional<std::string> error) mutable {
          lastCompletion = Clock::now();
          inSend += lastCompletion - sentAt;
          completion(std::move(error));
        });
      },
      [](const std::string& text) {
        std::fprintf(stderr, "channel failed: %s\n", text.c_str());
        std::exit(1);
      });
  tandrel::base::crypto::Key32 key{};
  key.fill(0x42);
  channel->setBinaryVideoFramesEnabled(true);
  channel->activate(key);

  constexpr std::size_t total = kUnitSize * kFramesPerRun;
  Clock::duration waiting{}, splitting{}, opening{};
  const auto start = Clock::now();
  std::thread reader([&client = client, &key, &waiting, &splitting, &opening] {
    std::vector<std::uint8_t> buffer(kReadSize);
    tandrel::protocol::CompanionLengthPrefixedFrameDecoder decoder;
    std::size_t received = 0;
    std::uint64_t sequence = 0;
    while (received < total) {
      std::error_code error;
      auto t0 = Clock::now();
      const std::size_t n = client.read_some(asio::buffer(buffer), error);
      auto t1 = Clock::now();
      if (error) fail("channel reader");
      received += n;
      auto bodies = decoder.append(tandrel::base::ByteView(buffer.data(), n));
      auto t2 = Clock::now();
      if (!bodies) fail("split");
      for (auto& body : *bodies) {
        auto opened = Codec::openInPlace(std::move(body), key, sequence++);
        if (!opened || !opened->isVideoFrame()) fail("open");
      }
      auto t3 = Clock::now();
      waiting += t1 - t0;
      splitting += t2 - t1;
      opening += t3 - t2;
    }
  });

  // The producer keeps a few frames queued, as the video route does.
  std::mutex mutex;
  std::condition_variable changed;
  int completed = 0;
  for (int queued = 0; queued < kFramesPerRun; ++queued) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return queued - completed < kFramesQueued; });
    }
    CompanionH264Frame frame;
    frame.avccPayload = payload;  // the encoder's new buffer for each frame
    frame.presentationTimeValue = queued;
    frame.presentationTimeScale = 600;
    frame.durationTimeScale = 600;
    channel->enqueueVideo(std::nullopt, std::move(frame), [&] {
      std::lock_guard lock(mutex);
      ++completed;
      changed.notify_all();
    });
  }
  reader.join();
  const auto elapsed = Clock::now() - start;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return completed == kFramesPerRun; });
  }
  channel->close();
  connection->cancel();

  ChannelProfile profile;
  profile.megabytesPerSecond = megabytesPerSecond(kFrameSize * kFramesPerRun, elapsed);
  profile.betweenUnits = seconds(between) / std::max(1, sends - 1);
  profile.inSend = seconds(inSend) / std::max(1, sends);
  profile.readerWaiting = seconds(waiting) / kFramesPerRun;
  profile.readerSplitting = seconds(splitting) / kFramesPerRun;
  profile.readerOpening = seconds(opening) / kFramesPerRun;
  return profile;
}

// Sealing alone, single-threaded: what the channel can reach at best, since
// it seals one unit at a time.
double sealAlone(const Bytes& payload) {
  tandrel::base::crypto::Key32 key{};
  key.fill(0x42);
  CompanionH264Frame frame;
  frame.avccPayload = payload;
  constexpr int kFrames = 256;
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    auto unit = Codec::sealBinaryVideoFrameUnit(key, static_cast<std::uint64_t>(i), frame);
    if (!unit || unit->size() != kUnitSize) fail("seal");
  }
  return megabytesPerSecond(kFrameSize * kFrames, Clock::now() - start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  tandrel::platform::IoThreadPool pool(3);
  auto connectionQueue = pool.makeStrand();
  auto channelQueue = pool.makeStrand();
  const Bytes payload = makePayload();
  const TlsContexts tls = makeTlsContexts();

  std::vector<double> ratios, tlsRates, channelRates, plainRates;
  std::vector<ChannelProfile> profiles;
  for (int run = 0; run < kRuns; ++run) {
    const double tlsRate = tlsRun(pool.context(), tls, payload);
    const ChannelProfile profile = channelRun(pool, *connectionQueue, *channelQueue, payload);
    tlsRates.push_back(tlsRate);
    channelRates.push_back(profile.megabytesPerSecond);
    ratios.push_back(profile.megabytesPerSecond / tlsRate);
    profiles.push_back(profile);
    plainRates.push_back(plainRun(pool.context(), payload));
  }
  const double seal = sealAlone(payload);
  const double ratio = median(ratios);

  std::printf("1 MiB frames over loopback TCP, %d runs of %d MiB each, payload MB/s\n", kRuns, kFramesPerRun);
  for (int run = 0; run < kRuns; ++run) {
    std::printf("  run %d: channel %7.1f   TLS 1.3 ChaCha20-Poly1305 %7.1f   ratio %.2f   plain socket %7.1f\n",
                run + 1, channelRates[run], tlsRates[run], ratios[run], plainRates[run]);
  }
  std::printf("  sealing alone:            %8.1f MB/s\n", seal);
  std::printf("  ratio channel/TLS:        %8.2f (median; target >= 0.90)\n", ratio);
  std::printf("  ratio channel/plain:      %8.2f (median, for reference)\n", median(channelRates) / median(plainRates));
  const auto& p = profiles[static_cast<std::size_t>(std::find(ratios.begin(), ratios.end(), ratio) - ratios.begin())];
  const double perUnit = static_cast<double>(kFrameSize) / p.megabytesPerSecond / 1e6;
  std::printf("  where the channel's time goes, per unit in the median run (%.0f us each):\n", perUnit * 1e6);
  std::printf("    writer: sealing and queue hops between sends %6.0f us, socket write %6.0f us\n",
              p.betweenUnits * 1e6, p.inSend * 1e6);
  std::printf("    reader: waiting in read %6.0f us, splitting %6.0f us, opening %6.0f us\n", p.readerWaiting * 1e6,
              p.readerSplitting * 1e6, p.readerOpening * 1e6);
  if (ratio < 0.9) std::printf("  note: below the 0.90 target\n");
  SSL_CTX_free(tls.server);
  SSL_CTX_free(tls.client);
  pool.stop();  // before the queues go
  return 0;
}
