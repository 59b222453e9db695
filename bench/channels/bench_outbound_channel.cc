// Sends 1 MiB video jobs through the outbound channel (sealed binary video
// frames, one unit in flight) over a loopback TCP connection to a reader
// thread, and writes the same number of bytes unencrypted through a plain
// loopback socket to the same kind of reader. Prints both throughputs and the
// ratio channel/plain.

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
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_outbound_channel.h"

namespace {

using tandrel::base::Bytes;
using tandrel::protocol::CompanionH264Frame;
using tandrel::protocol::CompanionSecureOutboundChannel;
using Codec = tandrel::protocol::CompanionSecureFrameCodec;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::size_t kFrameSize = 1 << 20;
constexpr int kFramesPerRound = 48;
constexpr int kRounds = 5;
// Length prefix, header, nonce, tag and the 25-byte binary metadata.
constexpr std::size_t kUnitSize = kFrameSize + Codec::kLengthPrefixSize + Codec::kMinimumFrameSize + 25;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_outbound_channel: %s\n", what);
  std::exit(1);
}

std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& context) {
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  return {std::move(server), std::move(client)};
}

// Reads and drops `total` bytes; returns when they all arrived.
void drain(tcp::socket& socket, std::size_t total) {
  std::vector<std::uint8_t> buffer(1 << 18);
  std::size_t received = 0;
  while (received < total) {
    std::error_code error;
    received += socket.read_some(asio::buffer(buffer), error);
    if (error) fail("reader");
  }
}

double megabytesPerSecond(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

double plainRound(asio::io_context& context, const Bytes& payload) {
  auto [server, client] = loopbackPair(context);
  server.set_option(tcp::no_delay(true));
  const std::size_t total = kUnitSize * kFramesPerRound;
  Bytes unit(kUnitSize);
  std::copy(payload.begin(), payload.end(), unit.begin());
  const auto start = Clock::now();
  std::thread reader([&] { drain(client, total); });
  for (int i = 0; i < kFramesPerRound; ++i) asio::write(server, asio::buffer(unit));
  reader.join();
  return megabytesPerSecond(total, Clock::now() - start);
}

// The queues outlive the round: the connection still reports after cancel().
double channelRound(tandrel::platform::IoThreadPool& pool, tandrel::base::Executor& connectionQueue,
                    tandrel::base::Executor& channelQueue, const Bytes& payload) {
  auto [server, client] = loopbackPair(pool.context());
  auto connection = tandrel::platform::makeTcpConnection(std::move(server));
  connection->start(connectionQueue, [](const tandrel::network::ConnectionEvent&) {});
  auto channel = CompanionSecureOutboundChannel::create(
      channelQueue,
      [connection](Bytes unit, CompanionSecureOutboundChannel::SendCompletion completion) {
        connection->send(std::move(unit), std::move(completion));
      },
      [](const std::string& text) {
        std::fprintf(stderr, "channel failed: %s\n", text.c_str());
        std::exit(1);
      });
  tandrel::base::crypto::Key32 key{};
  key.fill(0x42);
  channel->setBinaryVideoFramesEnabled(true);
  channel->activate(key);

  std::vector<CompanionH264Frame> frames(kFramesPerRound);
  for (auto& frame : frames) {
    frame.avccPayload = payload;
    frame.presentationTimeScale = 600;
    frame.durationTimeScale = 600;
  }
  std::mutex mutex;
  std::condition_variable allDone;
  int completed = 0;
  const std::size_t total = kUnitSize * kFramesPerRound;

  const auto start = Clock::now();
  std::thread reader([&] { drain(client, total); });
  for (auto& frame : frames) {
    channel->enqueueVideo(std::nullopt, std::move(frame), [&] {
      std::lock_guard lock(mutex);
      ++completed;
      allDone.notify_all();
    });
  }
  reader.join();
  const auto elapsed = Clock::now() - start;
  {
    std::unique_lock lock(mutex);
    allDone.wait(lock, [&] { return completed == kFramesPerRound; });
  }
  channel->close();
  connection->cancel();
  return megabytesPerSecond(total, elapsed);
}

// Sealing alone, single-threaded: what the channel can reach at best, since
// it seals one unit at a time.
double sealRound(const Bytes& payload) {
  tandrel::base::crypto::Key32 key{};
  key.fill(0x42);
  CompanionH264Frame frame;
  frame.avccPayload = payload;
  const auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) {
    auto unit = Codec::sealBinaryVideoFrameUnit(key, static_cast<std::uint64_t>(i), frame);
    if (!unit || unit->size() != kUnitSize) fail("seal");
  }
  return megabytesPerSecond(kUnitSize * kFramesPerRound, Clock::now() - start);
}

}  // namespace

int main() {
  tandrel::platform::IoThreadPool pool(3);
  auto connectionQueue = pool.makeStrand();
  auto channelQueue = pool.makeStrand();
  Bytes payload(kFrameSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);

  double plain = 0;
  double channel = 0;
  double seal = 0;
  for (int round = 0; round < kRounds; ++round) {
    plain = std::max(plain, plainRound(pool.context(), payload));
    channel = std::max(channel, channelRound(pool, *connectionQueue, *channelQueue, payload));
    seal = std::max(seal, sealRound(payload));
  }
  std::printf("1 MiB video jobs over loopback TCP (best of %d rounds of %d)\n", kRounds, kFramesPerRound);
  std::printf("  plain socket write:     %8.1f MB/s\n", plain);
  std::printf("  outbound channel:       %8.1f MB/s\n", channel);
  std::printf("  sealing alone:          %8.1f MB/s\n", seal);
  std::printf("  ratio channel/plain:    %8.2f (target >= 0.80)\n", channel / plain);
  std::printf("  ratio channel/sealing:  %8.2f\n", channel / seal);
  pool.stop();  // before the queues go
  return 0;
}
