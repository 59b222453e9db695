/*
 * Measures the steps one 4 MiB chunk passes through, each in isolation, and prints them as tables.
 * One chunk is built up front and turned into a record, an envelope and a sealed unit; the timed
 * lambdas reuse these forms, so a step can start from the output of the one before it without
 * paying for it. perCall does the timing, freshPageWrites wraps it in a scratch file, and
 * printSteps formats the results. All of it runs on the calling thread, one step after another.
 */
#include "chunk_stage_costs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_failure.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/large_buffer_pool.h"
#include "base/manual_executor.h"
#include "files/transfer_identifiers.h"
#include "files/transfer_wire_records.h"
#include "protocol/companion_file_command.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"
#include "protocol/companion_secure_outbound_channel.h"

namespace tandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 4 << 20;
constexpr int kRepeat = 16;
// 1 GiB divided by the 4 MiB of kChunk, so the two constants have to change together.
constexpr double kChunksPerGiB = 256.0;

struct Cost {
  double milliseconds = 0;
  // An average, so it can be fractional: 24 faults over 16 repeats are 1.5, which prints as 2.
  double faults = 0;  // minor page faults per call
};

// Counts for the calling thread alone, so work that a step handed to another thread would not show
// up here.
long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Per call, after one untimed call; `work` gets the repeat's index (the
// warm-up is -1).
template <class Work>
Cost perCall(Work work) {
  work(-1);
  const long faults = minorFaults();
  const auto start = Clock::now();
  for (int i = 0; i < kRepeat; ++i) work(i);
  // Braced initializers are evaluated left to right, so the clock is read before the second
  // getrusage, and neither fault reading falls inside the timed span. A total of 32 ms over 16
  // repeats gives 2 ms per call.
  return {std::chrono::duration<double>(Clock::now() - start).count() * 1000.0 / kRepeat,
          static_cast<double>(minorFaults() - faults) / kRepeat};
}

// Writes the data to a new region of a new file on every call, so each
// write meets pages the cache has to allocate, as an upload does.
template <class AfterWrite>
Cost freshPageWrites(const std::filesystem::path& path, const base::Bytes& data, AfterWrite after) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open scratch file");
  const Cost cost = perCall([&](int i) {
    // The warm-up's index of -1 maps to offset 0 and repeats 0 to 15 map to 4 MiB up to 64 MiB, so
    // no two calls share a region. For a 4 MiB chunk the scratch file grows to 68 MiB.
    const off_t offset = static_cast<off_t>(i + 1) * static_cast<off_t>(data.size());
    // A short write is a failure too, since the time would then stand for fewer bytes than the
    // table claims.
    if (::pwrite(fd, data.data(), data.size(), offset) != static_cast<ssize_t>(data.size())) fail("pwrite");
    // Runs inside the timed call, so a sync or a page drop counts towards the write. The offset
    // lets the callback address just the region written. The kernel drops only clean pages on
    // POSIX_FADV_DONTNEED, which is why the variant that drops them syncs first.
    after(fd, offset);
  });
  ::close(fd);
  std::filesystem::remove(path);
  return cost;
}

// The name is not copied, so it has to outlive the step; string literals do.
struct Step {
  const char* name;
  Cost cost;
};

void printSteps(const char* heading, std::initializer_list<Step> steps) {
  std::printf("  %s\n", heading);
  for (const auto& step : steps) {
    // With 256 chunks per GiB, 2 ms per chunk prints as 0.51 s per GiB.
    std::printf("    %-54s %7.2f ms  (%5.2f s per GiB)  %6.0f faults\n", step.name, step.cost.milliseconds,
                step.cost.milliseconds * kChunksPerGiB / 1000.0, step.cost.faults);
  }
}

}  // namespace

// The folder must already exist, because open creates only the file in it. A braced list of steps
// is fully evaluated before printSteps is entered, so each table appears at once, after its last
// measurement.
void printChunkStageCosts(const std::filesystem::path& scratchFolder) {
  base::Bytes data(kChunk);
  // A fixed pattern of varied bytes, the same on every run: byte 0 is 0 and byte 1 is 187.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  files::WireChunk chunk{base::Uuid::random(), base::Uuid::random(), "folder/file.bin", 0, data, {}};
  chunk.sha256 = files::hexDigest(base::crypto::sha256(data));
  const base::Bytes record = files::encodeWireReply(chunk);
  protocol::CompanionFileCommand command{{base::Uuid::random()}, protocol::CompanionFileOperation::sendChunk, record};
  const auto message = protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::fileCommand>(command);
  auto encoded = message.encode();
  if (!encoded) fail("encode");
  base::crypto::Key32 key{};
  auto unit = protocol::CompanionSecureFrameCodec::sealUnit(key, 0, 0x01, base::asBytes(*encoded));
  if (!unit) fail("seal");
  // A view into `unit` past its length prefix, which openInPlace does not take. It holds no bytes
  // of its own, so `unit` has to stay alive and unchanged while the steps run.
  const base::ByteView body = base::ByteView(*unit).subspan(protocol::CompanionSecureFrameCodec::kLengthPrefixSize);
  const files::WireChunkReceipt receipt{chunk.transferID, chunk.itemID, static_cast<std::int64_t>(kChunk),
                                        chunk.sha256};
  const auto scratch = scratchFolder / "chunk-stages.bin";
  // Allocated here so that the pread step times the copy and not the buffer's creation.
  base::Bytes readBack(kChunk);

  std::printf("\nwhere one 4 MiB chunk's time goes (one core each, %d repeats after one untimed):\n", kRepeat);
  printSteps(
      "the companion's side",
      {
          // As the receive path opens it: in its own pooled buffer (the
          // copy into one is counted too).
          {"open of the unit in place (decrypt + envelope read)", perCall([&](int) {
             // openInPlace consumes the buffer it is given, so each repeat needs its own copy of
             // the sealed body.
             base::Bytes unitBody = base::LargeBufferPool::shared().take(body.size());
             unitBody.assign(body.begin(), body.end());
             if (!protocol::CompanionSecureFrameCodec::openInPlace(std::move(unitBody), key, 0)) fail("open");
           })},
          {"envelope read alone (JSON + base64 of the record)",
           perCall([&](int) { (void)protocol::CompanionSecureMessage::decode(*encoded); })},
          {"chunk record parse (JSON + base64 of the data)",
           perCall([&](int) { (void)files::decodeWireRequest<files::WireChunk>(record); })},
          {"sha256 of the chunk", perCall([&](int) { (void)base::crypto::sha256(data); })},
          {"sha256 of the file as the chunk lands", perCall([&](int) {
             base::crypto::Sha256 digest;
             digest.update(data);
             (void)digest.finish();
           })},
          {"pwrite into fresh page-cache pages", freshPageWrites(scratch, data, [](int, off_t) {})},
          {"pwrite + fdatasync, fresh pages", freshPageWrites(scratch, data, [](int fd, off_t) { ::fdatasync(fd); })},
          {"pwrite + fdatasync + drop the pages, fresh pages", freshPageWrites(scratch, data, [&](int fd, off_t offset) {
             ::fdatasync(fd);
             ::posix_fadvise(fd, offset, static_cast<off_t>(data.size()), POSIX_FADV_DONTNEED);
           })},
          {"receipt: record, envelope, seal", perCall([&](int i) {
             // The sequence number is the index plus one: 0 for the warm-up, then 1 to 16, so it
             // never goes negative in the cast to unsigned.
             const auto reply = protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::fileResponse>(
                 protocol::CompanionFileResponse{command.requestID, files::encodeWireReply(receipt), std::nullopt});
             auto text = reply.encode();
             (void)protocol::CompanionSecureFrameCodec::sealUnit(key, static_cast<std::uint64_t>(i + 1), 0x01,
                                                                  base::asBytes(*text));
           })},
      });
  // A download's reply as the companion sends it: encoded at enqueue, the
  // record's Base64 written into the sealed unit.
  base::ManualExecutor channelQueue;
  auto channel = protocol::CompanionSecureOutboundChannel::create(
      channelQueue,
      [](base::Bytes sealed, protocol::CompanionSecureOutboundChannel::SendCompletion done) {
        // Nothing is transmitted: the sealed buffer goes to the shared pool and completion is
        // reported at once, so the step holds no transport time.
        base::LargeBufferPool::shared().giveBack(std::move(sealed));
        done(std::nullopt);
      },
      [](const std::string& text) { fail("outbound channel: " + text); });
  channel->activate(key);
  const auto downloadReply = protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::fileResponse>(
      protocol::CompanionFileResponse{command.requestID, record, std::nullopt});
  printSteps("the companion's side of a download",
             {
                 {"chunk record write (JSON + base64 of the data)",
                  perCall([&](int) { (void)files::encodeWireReply(chunk); })},
                 {"reply envelope + seal through the outbound channel", perCall([&](int) {
                    channel->enqueueControl(downloadReply);
                    // Runs the channel's queued work on this thread within the timed call, so its
                    // cost is counted in the repeat that caused it.
                    channelQueue.runUntilIdle();
                  })},
             });
  // Its chunk records the device writes as the companion does above.
  printSteps("the device's side of an upload",
             {
                 {"envelope write (JSON + base64 of the record)", perCall([&](int) { (void)message.encode(); })},
                 {"seal of the unit", perCall([&](int i) {
                    (void)protocol::CompanionSecureFrameCodec::sealUnit(key, static_cast<std::uint64_t>(i + 1), 0x01,
                                                                         base::asBytes(*encoded));
                  })},
                 {"page-cache copy out of cached pages (pread)", [&] {
                    // freshPageWrites removed its scratch file, so this one is created anew and
                    // filled once, outside the timing.
                    const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    if (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
                      fail("pwrite");
                    }
                    // Every call reads offset 0 again, the opposite of the write steps: here the
                    // pages are meant to be in the cache already.
                    const Cost cost = perCall([&](int) {
                      if (::pread(fd, readBack.data(), readBack.size(), 0) != static_cast<ssize_t>(readBack.size())) {
                        fail("pread");
                      }
                    });
                    ::close(fd);
                    std::filesystem::remove(scratch);
                    return cost;
                  }()},
             });
}

}  // namespace tandrel::bench
