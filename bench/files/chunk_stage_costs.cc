#include "chunk_stage_costs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_failure.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "files/transfer_identifiers.h"
#include "files/transfer_wire_records.h"
#include "protocol/companion_file_command.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 4 << 20;
constexpr int kRepeat = 16;
constexpr double kChunksPerGiB = 256.0;

// Milliseconds per call; `work` gets the repeat's index.
template <class Work>
double perCall(Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < kRepeat; ++i) work(i);
  return std::chrono::duration<double>(Clock::now() - start).count() * 1000.0 / kRepeat;
}

// Writes the data to a new region of a new file on every repeat, so each
// write meets pages the cache has to allocate, as an upload does.
template <class AfterWrite>
double freshPageWrites(const std::filesystem::path& path, const base::Bytes& data, AfterWrite after) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open scratch file");
  const double milliseconds = perCall([&](int i) {
    const off_t offset = static_cast<off_t>(i) * static_cast<off_t>(data.size());
    if (::pwrite(fd, data.data(), data.size(), offset) != static_cast<ssize_t>(data.size())) fail("pwrite");
    after(fd, offset);
  });
  ::close(fd);
  std::filesystem::remove(path);
  return milliseconds;
}

}  // namespace

void printChunkStageCosts(const std::filesystem::path& scratchFolder) {
  base::Bytes data(kChunk);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  files::WireChunk chunk{base::Uuid::random(), base::Uuid::random(), "folder/file.bin", 0, data, {}};
  chunk.sha256 = files::hexDigest(base::crypto::sha256(data));
  const base::Bytes record = files::encodeWireReply(chunk);
  protocol::CompanionFileCommand command{{base::Uuid::random()}, protocol::CompanionFileOperation::sendChunk, record};
  const auto message = protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::fileCommand>(command);
  auto encoded = message.encode();
  if (!encoded) fail("encode");
  base::crypto::Key32 key{};
  const auto scratch = scratchFolder / "chunk-stages.bin";
  base::Bytes readBack(kChunk);
  struct Step {
    const char* name;
    double milliseconds;
  };
  const Step steps[] = {
      {"sha256 of the chunk (device and companion)", 2 * perCall([&](int) { (void)base::crypto::sha256(data); })},
      {"sha256 of the file as the chunk lands (companion)", perCall([&](int) {
         base::crypto::Sha256 digest;
         digest.update(data);
         (void)digest.finish();
       })},
      {"base64 encode + decode of the data", perCall([&](int) { (void)base::base64Decode(base::base64Encode(data)); })},
      {"chunk record JSON write + parse",
       perCall([&](int) { (void)files::decodeWireRequest<files::WireChunk>(files::encodeWireReply(chunk)); })},
      {"message envelope write + read (base64 of the record)", perCall([&](int) {
         auto text = message.encode();
         (void)protocol::CompanionSecureMessage::decode(*text);
       })},
      {"seal + open of the unit", 2 * perCall([&](int i) {
         (void)protocol::CompanionSecureFrameCodec::sealUnit(key, static_cast<std::uint64_t>(i), 0x01,
                                                              base::asBytes(*encoded));
       })},
      {"page-cache copy into fresh pages (pwrite)", freshPageWrites(scratch, data, [](int, off_t) {})},
      {"pwrite + fdatasync, fresh pages", freshPageWrites(scratch, data, [](int fd, off_t) { ::fdatasync(fd); })},
      {"pwrite + fdatasync + drop the pages, fresh pages", freshPageWrites(scratch, data, [&](int fd, off_t offset) {
         ::fdatasync(fd);
         ::posix_fadvise(fd, offset, static_cast<off_t>(data.size()), POSIX_FADV_DONTNEED);
       })},
      {"page-cache copy out of cached pages (pread)", [&] {
         const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         if (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) fail("pwrite");
         const double milliseconds = perCall([&](int) {
           if (::pread(fd, readBack.data(), readBack.size(), 0) != static_cast<ssize_t>(readBack.size())) fail("pread");
         });
         ::close(fd);
         std::filesystem::remove(scratch);
         return milliseconds;
       }()},
  };
  std::printf("\nwhere one 4 MiB upload chunk's time goes (one core each, %d repeats):\n", kRepeat);
  for (const auto& step : steps) {
    std::printf("  %-52s %7.2f ms  (%5.2f s per GiB)\n", step.name, step.milliseconds,
                step.milliseconds * kChunksPerGiB / 1000.0);
  }
}

}  // namespace tandrel::bench
