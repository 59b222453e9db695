// Moves one file (1 GiB; TANDREL_BENCH_MIB sets the size) up and down
// through the companion's runtime, secure channel and file server over
// loopback TCP, and in the same rounds (TANDREL_BENCH_ROUNDS, 5) through
// scp and rsync over SSH to a private sshd on 127.0.0.1, each copy ending
// with an fsync of its destination. Prints medians, the ratios against
// scp and rsync, the CPU seconds per GiB of the companion beside sshd's,
// the CPU's hashing and vector features, and what one chunk costs in each
// step. A plain loopback copy is printed as context only: it swings too
// much between rounds to anchor anything.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_failure.h"
#include "chunk_stage_costs.h"
#include "cpu_time.h"
#include "files/transfer_identifiers.h"
#include "files/transfer_wire_records.h"
#include "pipelined_transfer_device.h"
#include "platform/allocator/allocator_heaps.h"
#include "plain_loopback_copy.h"
#include "private_sshd.h"
#include "support/device_client.h"
#include "support/file_transfer_device.h"
#include "support/runtime_test_server.h"
#include "support/test_environment.h"

namespace {

using namespace tandrel;
using bench::cpuSeconds;
using bench::fail;
using Clock = std::chrono::steady_clock;
// 4,194,304 bytes; the source manifest and the download manifest must both use it.
constexpr std::int64_t kChunk = 4 << 20;
constexpr std::size_t kWindow = 4;
constexpr unsigned kDeviceWorkers = 4;
// What a user who would otherwise pick scp should get: its speed, at a
// cost the chunk and file checksums explain.
constexpr double kSpeedRatioTarget = 0.9;
// Companion CPU per GiB divided by that of sshd serving scp, so lower is better, unlike the speed
// ratio above.
constexpr double kCpuRatioTarget = 2.2;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Fills the file with xorshift output from a fixed seed: the same bytes on every run, and nearly
// incompressible. The seed must not be zero, since xorshift would then produce zeros forever.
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
    // A block is 131,072 words of 8 bytes, 1 MiB; the last write is cut short when size is not a
    // multiple of that.
    const auto count = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
    file.write(reinterpret_cast<const char*>(block.data()), count);
    written += count;
  }
}

// For an even count it averages the middle two: 3, 1, 2, 10 sort to 1, 2, 3, 10 and give 2.5. No
// values give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One copy's wall time and the CPU of the side a user would call the server.
struct Copy {
  double seconds = 0;
  double serverCpuSeconds = 0;
  double peerCpuSeconds = 0;
};

// The wall time and the companion's CPU (the process's, less the device's
// threads and this one) of `work`.
Copy companionCopy(bench::PipelinedTransferDevice& device, const std::function<void()>& work) {
  // The companion and the device share this process, so the companion's share can only be found by
  // subtraction. It must run on the thread that performs the work, because RUSAGE_THREAD reads the
  // calling thread.
  const double processBefore = cpuSeconds(RUSAGE_SELF);
  const double mainBefore = cpuSeconds(RUSAGE_THREAD);
  const double deviceBefore = device.cpuSeconds();
  const auto start = Clock::now();
  work();
  Copy copy;
  copy.seconds = secondsSince(start);
  copy.peerCpuSeconds = device.cpuSeconds() - deviceBefore;
  // If the process used 5.0 s, the device's threads 2.0 s and this thread 0.5 s, the companion is
  // charged 2.5 s. Any other thread busy meanwhile would be charged to it too.
  copy.serverCpuSeconds = cpuSeconds(RUSAGE_SELF) - processBefore - copy.peerCpuSeconds -
                          (cpuSeconds(RUSAGE_THREAD) - mainBefore);
  return copy;
}

Copy fromSsh(const bench::SshCopy& copy) { return {copy.seconds, copy.sshdCpuSeconds, copy.clientCpuSeconds}; }

std::string cpuDescription() {
  std::ifstream info("/proc/cpuinfo");
  std::string line, model, flags;
  // Stops once both lines are found, so only the first core listed is described.
  while (std::getline(info, line) && (model.empty() || flags.empty())) {
    if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
    // The spaces around the list let the search below match whole words; without them "avx" would
    // be found inside "avx2" and "aes" inside "vaes".
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = " " + line.substr(line.find(':') + 1) + " ";
  }
  std::string present;
  for (const char* flag : {"sha_ni", "aes", "vaes", "avx", "avx2", "avx512f", "avx512vl", "avx512bw"}) {
    if (flags.find(" " + std::string(flag) + " ") != std::string::npos) present += std::string(" ") + flag;
  }
  return model + ";" + (present.empty() ? " none of sha_ni, aes, avx" : present);
}

std::string loadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One entry per round in each direction, in round order; the ratios at the end pair entries of
// different tools by that index.
struct Series {
  std::vector<Copy> up, down;
};

}  // namespace

int main() {
  using namespace tandrel::testing;
  tandrel::platform::boundAllocatorHeaps();  // as the companion process does
  const char* sizeText = std::getenv("TANDREL_BENCH_MIB");
  const char* roundsText = std::getenv("TANDREL_BENCH_ROUNDS");
  const std::int64_t mib = sizeText ? std::atoll(sizeText) : 1024;
  // At least one round, so the medians and the min and max of the ratios have something to work
  // on.
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 5);
  const std::int64_t size = mib << 20;
  const double gib = static_cast<double>(size) / (1 << 30);
  TempDir temp;
  // Registered before the large source file is written, so a failure from here on still clears the
  // disk; fail() skips the destructor of temp.
  bench::removeOnFailure(temp.path());
  const auto sourceTree = temp.path() / "source";
  std::filesystem::create_directories(sourceTree);
  const auto source = sourceTree / "data.bin";
  writeSource(source, size);
  const std::string loadBefore = loadAverage();

  // Holds the reason when sshd cannot be used. Then no scp or rsync series is ever created, the
  // tables skip them and the reason is printed instead.
  const auto sshUnavailable = bench::PrivateSshd::unavailable();
  std::optional<bench::PrivateSshd> sshd;
  if (!sshUnavailable) sshd.emplace(temp.path() / "sshd");
  const auto sshFiles = temp.path() / "ssh-files";
  std::filesystem::create_directories(sshFiles);

  const auto transfers = temp.path() / "Tandrel Transfers";
  RuntimeTestServer server(RuntimeTestServer::Options{transfers});
  const PairedDeviceKeys keys = server.addPairedDevice();
  // Built once, outside the timed copies; each round changes only the transferID in its own copy.
  const files::WireManifest sourceManifest = FileTransferDevice::uploadManifest(sourceTree, kChunk);

  std::map<std::string, Series> series;
  std::vector<double> plainSeconds, manifestSeconds;
  for (int round = 0; round < rounds; ++round) {
    plainSeconds.push_back(bench::plainLoopbackCopy(source, temp.path() / "plain.bin"));
    std::filesystem::remove(temp.path() / "plain.bin");

    // A session per round, which the device leaves once its copies are
    // done, as a device does: left open, silent while scp and rsync run, it
    // would be ended by the companion as one that stopped answering.
    auto client = DeviceClient::connect(server.port());
    if (!client || !client->startSession(keys)) fail("session");
    FileTransferDevice device(*client);
    bench::PipelinedTransferDevice pipelined(*client, kDeviceWorkers);
    files::WireManifest manifest = sourceManifest;
    // A fresh id gives each upload its own folder under Incoming, which is looked up by that id in
    // lowercase further down.
    manifest.transferID = base::Uuid::random();
    // Preparing and completing are timed along with the chunks, so the figure is that of a whole
    // transfer and not of the data stream alone.
    series["companion"].up.push_back(companionCopy(pipelined, [&] {
      if (auto prepared = device.prepare(manifest); !prepared) fail("prepare: " + prepared.error());
      pipelined.upload(manifest, manifest.items.at(0), source, kWindow);
      if (auto completed = device.complete(manifest); !completed) fail("complete: " + completed.error());
    }));
    const auto shared = transfers / "Shared" / "back";
    // The uploaded folder becomes the one offered for download. Last round's copy has to go first,
    // since a rename cannot replace a folder that is not empty.
    std::filesystem::remove_all(shared);
    std::filesystem::rename(transfers / "Incoming" / files::asciiLowercase(manifest.transferID.text()), shared);

    // Timed apart from the download, and reported on a line of its own, so the download figures
    // leave this step out.
    auto start = Clock::now();
    auto offered = device.requestManifest({"back/data.bin"}, kChunk);
    if (!offered || offered->errorMessage) fail("manifest");
    manifestSeconds.push_back(secondsSince(start));
    // The download runs under the id, item ids and checksums the companion offered, not those of
    // the upload.
    files::WireManifest download{*offered->transferID, "download", {}, kChunk};
    const auto& offeredItem = offered->items.at(0);
    download.items.push_back(
        {offeredItem.id, offeredItem.relativePath, "file", offeredItem.byteCount, offeredItem.sha256});
    const auto target = temp.path() / "down" / "data.bin";
    series["companion"].down.push_back(companionCopy(pipelined, [&] {
      if (auto prepared = device.prepare(download); !prepared) fail("prepare download: " + prepared.error());
      pipelined.download(download, download.items[0], target, kWindow);
      if (auto completed = device.complete(download); !completed) fail("complete download: " + completed.error());
    }));
    // Compared outside the timing. As the download is served from what was just uploaded, a match
    // vouches for both directions.
    if (runShell("cmp -s '" + source.string() + "' '" + target.string() + "'") != 0) fail("downloaded bytes differ");
    std::filesystem::remove(target);
    if (!client->leave()) fail("the companion did not end the session the device left");

    if (sshd) {
      // up.bin is the source of the download that follows, so both files are removed only after
      // the pair, and rsync then starts without scp's copies to compare against.
      const auto up = sshFiles / "up.bin", down = sshFiles / "down.bin";
      series["scp"].up.push_back(fromSsh(sshd->scpUpload(source, up)));
      series["scp"].down.push_back(fromSsh(sshd->scpDownload(up, down)));
      std::filesystem::remove(up);
      std::filesystem::remove(down);
      series["rsync"].up.push_back(fromSsh(sshd->rsyncUpload(source, up)));
      series["rsync"].down.push_back(fromSsh(sshd->rsyncDownload(up, down)));
      std::filesystem::remove(up);
      std::filesystem::remove(down);
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }

  // Decimal megabytes: 1024 MiB is about 1073.7 MB, so 2 s would print as roughly 537 MB/s.
  const double megabytes = static_cast<double>(size) / 1e6;
  std::printf("file transfer of %lld MiB over loopback, 4 MiB chunks, %zu in flight, %d rounds (medians)\n",
              static_cast<long long>(mib), kWindow, rounds);
  std::printf("  load average %s before, %s after, on %u cores: a shared machine, so the figures are noisy\n",
              loadBefore.c_str(), loadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("  CPU: %s\n", cpuDescription().c_str());
  std::printf("  the companion's wire carries about 1.78 x the file's bytes and hashes every chunk and the file;"
              " scp hashes nothing\n");
  std::printf("  plain TCP copy, file to file (context only): %7.1f MB/s\n", megabytes / median(plainSeconds));
  std::printf("  manifest hashing before a download:          %7.2f s\n\n", median(manifestSeconds));
  std::printf("  %-10s %-5s %9s %12s %14s %14s\n", "", "", "MB/s", "seconds", "server CPU s", "peer CPU s");
  std::map<std::pair<std::string, bool>, double> serverCpuPerGiB;
  for (const char* name : {"companion", "scp", "rsync"}) {
    // Checked with count because indexing the map would insert an empty series, and the later loop
    // would then take the tool as measured.
    if (!series.count(name)) continue;
    for (const bool up : {true, false}) {
      const auto& copies = up ? series[name].up : series[name].down;
      std::vector<double> seconds, serverCpu, peerCpu;
      for (const auto& copy : copies) {
        seconds.push_back(copy.seconds);
        // Scaled to one GiB so that runs of different sizes compare: 1.2 s for 512 MiB counts as
        // 2.4 s.
        serverCpu.push_back(copy.serverCpuSeconds / gib);
        peerCpu.push_back(copy.peerCpuSeconds / gib);
      }
      serverCpuPerGiB[{name, up}] = median(serverCpu);
      std::printf("  %-10s %-5s %9.1f %12.2f %10.2f/GiB %10.2f/GiB\n", name, up ? "up" : "down",
                  megabytes / median(seconds), median(seconds), median(serverCpu), median(peerCpu));
    }
  }
  std::printf("  (server: the companion, or sshd with its session processes; peer: the device's threads, or the"
              " ssh client)\n\n");
  if (!sshd) std::printf("  no scp or rsync anchor: %s\n", sshUnavailable->c_str());
  for (const char* anchor : {"scp", "rsync"}) {
    if (!series.count(anchor)) continue;
    for (const bool up : {true, false}) {
      std::vector<double> ratios;
      for (int round = 0; round < rounds; ++round) {
        const auto& ours = up ? series["companion"].up : series["companion"].down;
        const auto& theirs = up ? series[anchor].up : series[anchor].down;
        // The other tool's time over ours, so above 1 the companion is faster: 10 s against 8 s
        // gives 1.25. Pairing copies of the same round keeps load that drifts between rounds from
        // skewing the ratio.
        ratios.push_back(theirs[round].seconds / ours[round].seconds);
      }
      std::printf("  ratio %-5s companion/%-5s %.2f (median of the rounds' ratios; min %.2f, max %.2f)\n",
                  up ? "up" : "down", anchor, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
      // rsync gets its ratio line but no verdict; both targets are set against scp.
      if (std::string(anchor) != "scp") continue;
      const double speed = median(ratios);
      // A ratio of two medians, unlike the speed, which is the median of per-round ratios. 3.0 s
      // against 1.5 s per GiB gives 2.0, within the target.
      const double cpu = serverCpuPerGiB[{"companion", up}] / serverCpuPerGiB[{"scp", up}];
      std::printf("  verdict %-5s speed %.2f x scp (target >= %.1f: %s), CPU %.2f x sshd's per GiB (target <= %.1f: %s)\n",
                  up ? "up" : "down", speed, kSpeedRatioTarget, speed >= kSpeedRatioTarget ? "met" : "MISSED", cpu,
                  kCpuRatioTarget, cpu <= kCpuRatioTarget ? "met" : "MISSED");
    }
  }
  // Comes after the rounds so that its work does not disturb their timing, and while the scratch
  // folder still exists.
  bench::printChunkStageCosts(temp.path());
  // Missed targets are only printed; the exit code is 1 only when fail() ends the run.
  return 0;
}
