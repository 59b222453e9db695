// Starts and stops the real capture pipeline (X11 grabber, swscale, x264)
// on a private Xvfb again and again, sealing every frame as the video route
// does and giving the unit back as the connection does after writing it,
// and prints the process's RSS and thread count when idle, after the first
// 20 cycles, after all of them (TANDREL_BENCH_CYCLES, 200) and once memory
// was given back as the companion does when the last stream ends. Run by
// hand: RSS depends on the core count (the allocator makes up to 8 heaps per
// core). The process bounds its heaps as the companion does;
// TANDREL_BENCH_MALLOPT=1 instead applies the allocator thresholds the
// companion once set (32 MiB mmap, 64 MiB trim) with unbounded heaps and
// gives nothing back, for the figures before.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/companion_memory_return.h"
#include "base/large_buffer_pool.h"
#include "capture/dedicated_thread_executor.h"
#include "platform/allocator/freed_memory.h"
#include "platform/allocator/allocator_heaps.h"
#include "protocol/companion_secure_frame_codec.h"
#include "runtime/companion_video_route.h"
#include "support/capture_pipeline_rig.h"
#include "support/xvfb_server.h"

namespace {

using namespace tandrel;

struct Footprint {
  long rssKiB = 0;
  long anonKiB = 0;
  long threads = 0;
};

Footprint footprint() {
  std::ifstream status("/proc/self/status");
  Footprint result;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) result.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) result.anonKiB = std::atol(line.c_str() + 8);
    if (line.rfind("Threads:", 0) == 0) result.threads = std::atol(line.c_str() + 8);
  }
  return result;
}

void print(const char* when, const Footprint& at) {
  std::printf("  %-34s RSS %7.1f MB   RssAnon %7.1f MB   threads %3ld\n", when, static_cast<double>(at.rssKiB) / 1024.0,
              static_cast<double>(at.anonKiB) / 1024.0, at.threads);
}

std::string loadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  load >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
  const bool oldThresholds = std::getenv("TANDREL_BENCH_MALLOPT") != nullptr;
  if (oldThresholds) {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  } else {
    platform::boundAllocatorHeaps();
  }
  const char* cyclesText = std::getenv("TANDREL_BENCH_CYCLES");
  const int cycles = cyclesText ? std::max(21, std::atoi(cyclesText)) : 200;
  testing::XvfbServer xvfb;
  if (!xvfb.started()) {
    std::fprintf(stderr, "bench_stream_memory: no Xvfb: %s\n", xvfb.failure().c_str());
    return 1;
  }
  testing::CapturePipelineRig rig(xvfb.displayName());
  if (!rig.ok()) {
    std::fprintf(stderr, "bench_stream_memory: %s\n", rig.failure().c_str());
    return 1;
  }
  rig.keepsFrames = false;
  base::crypto::Key32 key{};
  std::uint64_t sequence = 0;
  rig.setFrameObserver([&](const capture::H264EncodedFrame& frame) {
    capture::H264EncodedFrame copy = frame;
    auto unit = protocol::CompanionSecureFrameCodec::sealBinaryVideoFrameUnit(
        key, sequence++, runtime::CompanionVideoRoute::wireFrame(copy));
    if (unit) base::LargeBufferPool::shared().giveBack(std::move(*unit));
  });
  const capture::ScreenCaptureResumeConfiguration request{std::nullopt, 30, 4'000'000, 1280, 720};

  // Memory goes back as in the companion, which watches its pipeline's
  // state the same way.
  std::atomic<int> releases = 0;
  auto background = std::make_shared<capture::DedicatedThreadExecutor>();
  std::unique_ptr<app::CompanionMemoryReturn> memoryReturn;
  if (!oldThresholds) {
    rig.onMain([&](capture::ScreenCapturePipeline& pipeline) {
      memoryReturn = std::make_unique<app::CompanionMemoryReturn>(rig.mainExecutor(), *background, [&releases] {
        platform::returnFreedMemory();
        ++releases;
      });
      memoryReturn->watchCapture(pipeline.state());
    });
  }

  std::printf("stream start/stop cycles with x264 on Xvfb 1920x1080 -> 1280x720, %s\n",
              oldThresholds ? "old allocator thresholds, heaps unbounded"
                            : "large-buffer pool, heaps bounded as the companion does");
  std::printf("  load average %s on %u cores: a shared machine, so the figures are noisy\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());
  const Footprint idle = footprint();
  print("idle, before the first stream", idle);
  // Right after a stop the engines' threads are still ending and their
  // memory is still theirs: sample once the threads are back to idle.
  std::chrono::duration<double> waitedForIdle{0};
  const auto footprintOnceIdle = [&] {
    const auto from = std::chrono::steady_clock::now();
    Footprint now = footprint();
    for (int tick = 0; tick < 200 && now.threads != idle.threads; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      now = footprint();
    }
    if (now.threads != idle.threads) std::printf("  (threads still %ld, not %ld, after 5 s)\n", now.threads, idle.threads);
    waitedForIdle += std::chrono::steady_clock::now() - from;
    return now;
  };
  Footprint afterFirst, peak;
  const auto start = std::chrono::steady_clock::now();
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const std::size_t before = rig.frameCount();
    if (!rig.start(request)) {
      std::fprintf(stderr, "bench_stream_memory: start %d did not answer\n", cycle);
      return 1;
    }
    if (!rig.waitUntil([&] { return rig.frameCount() > before; })) {
      std::fprintf(stderr, "bench_stream_memory: no frame in cycle %d\n", cycle);
      return 1;
    }
    const Footprint now = footprint();
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    peak.anonKiB = std::max(peak.anonKiB, now.anonKiB);
    peak.threads = std::max(peak.threads, now.threads);
    rig.stop();
    if (cycle == 20) afterFirst = footprintOnceIdle();
  }
  const double seconds = (std::chrono::duration<double>(std::chrono::steady_clock::now() - start) - waitedForIdle).count();
  const Footprint afterAll = footprintOnceIdle();
  // Engines end on their own queues after a stop, and memory goes back once
  // the stop has settled; give both a few seconds.
  const int releasesBefore = releases;
  const auto stopped = std::chrono::steady_clock::now();
  double threadsIdleAfter = -1, releasedAfter = -1;
  Footprint settled = footprint();
  for (int tick = 0; tick < 200 && (threadsIdleAfter < 0 || (!oldThresholds && releasedAfter < 0)); ++tick) {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    if (threadsIdleAfter < 0 && settled.threads == idle.threads) threadsIdleAfter = since;
    if (releasedAfter < 0 && releases != releasesBefore) releasedAfter = since;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = footprint();
  }
  print("after 20 cycles, threads idle", afterFirst);
  print(("after all " + std::to_string(cycles) + " cycles, threads idle").c_str(), afterAll);
  print(oldThresholds ? "settled (up to 20 s later)" : "given back (up to 20 s later)", settled);
  print("peak while streaming", peak);
  const double growthMB = static_cast<double>(afterAll.rssKiB - afterFirst.rssKiB) / 1024.0;
  const double aboveIdleMB = static_cast<double>(settled.rssKiB - idle.rssKiB) / 1024.0;
  std::printf("  RSS growth from cycle 20 to the end: %+.1f MB (target 20 MB at 200 cycles)\n", growthMB);
  std::printf("  RSS settled above idle: %+.1f MB (target 10 MB); threads back to idle: %s\n", aboveIdleMB,
              settled.threads == idle.threads ? "yes" : "no");
  std::printf("  after the last stop: threads back to idle after %.1f s, memory given back after %.1f s\n",
              threadsIdleAfter, releasedAfter);
  std::printf("  pool keeps %.1f MB in %zu buffers; %.0f ms per cycle\n",
              static_cast<double>(base::LargeBufferPool::shared().retainedByteCount()) / 1e6,
              base::LargeBufferPool::shared().retainedBufferCount(), seconds * 1000.0 / cycles);
  if (memoryReturn) rig.onMain([&](capture::ScreenCapturePipeline&) { memoryReturn.reset(); });
  return 0;
}
