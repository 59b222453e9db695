// Uploads and downloads 1 GiB through the companion's runtime, secure
// channel and file server over loopback TCP (a device client on the same
// machine), and copies the same bytes from file to file through a plain
// loopback socket in the same run. Prints both throughputs, the ratios and
// what one 4 MiB chunk costs in each step. TANDREL_BENCH_MIB sets the size.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process_memory.h"
#include "files/transfer_identifiers.h"
#include "files/transfer_wire_records.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"
#include "support/device_client.h"
#include "support/file_transfer_device.h"
#include "support/runtime_test_server.h"
#include "support/test_environment.h"

namespace {

using namespace tandrel;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kChunk = 4 << 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_file_transfer: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void writeSource(const std::filesystem::path& path, std::int64_t size) {
  std::ofstream file(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::int64_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const auto count = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
    file.write(reinterpret_cast<const char*>(block.data()), count);
    written += count;
  }
}

// Reads `from` and writes it through a loopback socket to a reader that
// writes it to `to` and syncs it, as a plain copy would.
double plainCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("plain listener");
  }
  const auto start = Clock::now();
  std::thread reader([listener, to] {
    const int connection = ::accept(listener, nullptr, nullptr);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(kChunk);
    for (;;) {
      const ssize_t count = ::read(connection, buffer.data(), buffer.size());
      if (count <= 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(count)) != count) fail("plain write");
    }
    ::fdatasync(out);
    ::close(out);
    ::close(connection);
  });
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("plain connect");
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t count = ::read(in, buffer.data(), buffer.size());
    if (count <= 0) break;
    for (ssize_t sent = 0; sent < count;) {
      const ssize_t step = ::write(sender, buffer.data() + sent, static_cast<std::size_t>(count - sent));
      if (step <= 0) fail("plain send");
      sent += step;
    }
  }
  ::close(in);
  ::close(sender);
  reader.join();
  ::close(listener);
  return secondsSince(start);
}

template <class Work>
double perCall(int repeat, Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < repeat; ++i) work();
  return secondsSince(start) * 1000.0 / repeat;
}

// The steps one 4 MiB upload chunk goes through, on both sides.
void chunkCosts(const std::filesystem::path& folder, double chunksPerGiB) {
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
  const int fd = ::open((folder / "chunk-cost.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int repeat = 8;
  struct Step {
    const char* name;
    double milliseconds;
  };
  const std::string base64 = base::base64Encode(data);
  const Step steps[] = {
      {"sha256 of the data (device and companion)", 2 * perCall(repeat, [&] { (void)base::crypto::sha256(data); })},
      {"base64 encode + decode of the data", perCall(repeat, [&] { (void)base::base64Decode(base::base64Encode(data)); })},
      {"chunk record JSON write + parse", perCall(repeat, [&] {
         (void)files::decodeWireRequest<files::WireChunk>(files::encodeWireReply(chunk));
       })},
      {"message envelope write + read (base64 of the record)", perCall(repeat, [&] {
         auto text = message.encode();
         (void)protocol::CompanionSecureMessage::decode(*text);
       })},
      {"seal + open of the unit", perCall(repeat, [&] {
         auto unit = protocol::CompanionSecureFrameCodec::sealUnit(key, 0, 0x01, base::asBytes(*encoded));
         (void)unit;
       }) * 2},
      {"pwrite + fdatasync", perCall(repeat, [&] {
         if (::pwrite(fd, data.data(), data.size(), 0) < 0) fail("pwrite");
         ::fdatasync(fd);
       })},
  };
  ::close(fd);
  std::printf("\nwhere one 4 MiB upload chunk's time goes (one core each):\n");
  double total = 0;
  for (const auto& step : steps) {
    std::printf("  %-52s %7.2f ms  (%5.2f s per GiB)\n", step.name, step.milliseconds,
                step.milliseconds * chunksPerGiB / 1000.0);
    total += step.milliseconds;
  }
  std::printf("  %-52s %7.2f ms  (%5.2f s per GiB)\n", "sum", total, total * chunksPerGiB / 1000.0);
}

}  // namespace

int main() {
  using namespace tandrel::testing;
  // As the companion process does at start; TANDREL_BENCH_DEFAULT_MALLOC=1 keeps
  // glibc's defaults to show the difference.
  if (!std::getenv("TANDREL_BENCH_DEFAULT_MALLOC")) tandrel::base::keepLargeBuffersInProcess();
  const char* sizeText = std::getenv("TANDREL_BENCH_MIB");
  const std::int64_t mib = sizeText ? std::atoll(sizeText) : 1024;
  const std::int64_t size = mib << 20;
  TempDir temp;
  const auto sourceTree = temp.path() / "source";
  std::filesystem::create_directories(sourceTree);
  writeSource(sourceTree / "data.bin", size);

  const double plain = plainCopy(sourceTree / "data.bin", temp.path() / "plain.bin");

  const auto transfers = temp.path() / "Tandrel Transfers";
  RuntimeTestServer server(RuntimeTestServer::Options{transfers});
  const PairedDeviceKeys keys = server.addPairedDevice();
  auto client = DeviceClient::connect(server.port());
  if (!client || !client->startSession(keys)) fail("session");
  FileTransferDevice device(*client);

  const auto manifest = FileTransferDevice::uploadManifest(sourceTree, kChunk);
  const auto& item = manifest.items.at(0);
  auto start = Clock::now();
  if (!device.prepare(manifest)) fail("prepare");
  auto sent = device.sendFile(manifest, item, sourceTree / "data.bin", 0, 4);
  if (!sent) fail("upload: " + sent.error());
  const double chunks = secondsSince(start);
  auto completed = device.complete(manifest);
  if (!completed) fail("complete: " + completed.error());
  const double upload = secondsSince(start);

  std::filesystem::rename(transfers / "Incoming" / files::asciiLowercase(manifest.transferID.text()),
                          transfers / "Shared" / "back");
  start = Clock::now();
  auto offered = device.requestManifest({"back/data.bin"}, kChunk);
  if (!offered || offered->errorMessage) fail("manifest");
  const double manifestTime = secondsSince(start);
  files::WireManifest download{*offered->transferID, "download", {}, kChunk};
  const auto& offeredItem = offered->items.at(0);
  download.items.push_back({offeredItem.id, offeredItem.relativePath, "file", offeredItem.byteCount, offeredItem.sha256});
  start = Clock::now();
  if (!device.prepare(download)) fail("prepare download");
  auto received = device.receiveFile(download, download.items[0], temp.path() / "down" / "data.bin", 4);
  if (!received) fail("download: " + received.error());
  if (!device.complete(download)) fail("complete download");
  const double downloadTime = secondsSince(start);
  if (runShell("cmp -s '" + (sourceTree / "data.bin").string() + "' '" + (temp.path() / "down" / "data.bin").string() +
               "'") != 0) {
    fail("downloaded bytes differ");
  }

  const double megabytes = static_cast<double>(size) / 1e6;
  std::printf("file transfer of %lld MiB over loopback, 4 MiB chunks, 4 in flight\n", static_cast<long long>(mib));
  // The device runs in this process too, and both sides need cores of
  // their own: the machine's load says how far the figures can be trusted.
  if (std::ifstream load("/proc/loadavg"); load) {
    double minute = 0;
    load >> minute;
    std::printf("  load average %.1f on %u cores\n", minute, std::thread::hardware_concurrency());
  }
  std::printf("  plain TCP copy, file to file:       %7.1f MB/s (%.2f s)\n", megabytes / plain, plain);
  std::printf("  upload through the companion:       %7.1f MB/s (%.2f s; chunks %.2f s, completion re-hash %.2f s)\n",
              megabytes / upload, upload, chunks, upload - chunks);
  std::printf("  download through the companion:     %7.1f MB/s (%.2f s; manifest hashing before it %.2f s)\n",
              megabytes / downloadTime, downloadTime, manifestTime);
  std::printf("  ratio upload/plain:   %.2f\n", plain / upload);
  std::printf("  ratio download/plain: %.2f\n", plain / downloadTime);
  chunkCosts(temp.path(), 256.0);
  return 0;
}
