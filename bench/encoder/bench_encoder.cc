// Encodes the same 300 screen-like frames with our encoder (x264 engine on
// its own thread, the full submit-to-handler path) and with the ffmpeg
// command-line tool's libx264 at the same settings, and prints our per-frame
// latency and CPU time as ratios to ffmpeg's. Latency ratios compare encode
// calls (what ffmpeg's -benchmark_all times); the submit-to-handler path,
// thread hops included, is printed beside them and checked against 16 ms.
//
// Usage: bench_encoder [frames]   (needs ffmpeg on PATH)

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/dedicated_thread_executor.h"
#include "capture/h264_encoder.h"
#include "fakes/capture/synthetic_screen.h"
#include "fakes/capture/timing_encoder_backend.h"
#include "platform/x264/x264_encoder_backend.h"

namespace {

using namespace tandrel;
using Clock = std::chrono::steady_clock;

// Frame size in pixels and target rate in bits per second. NV12 halves the chroma in both
// directions, so width and height must be even.
struct Size {
  int width;
  int height;
  std::int64_t bitrate;
};

// One encoder's figures for one size. Fields left at zero mean no measurement: a failed run
// returns a default Result, and runFfmpeg never fills the path fields.
struct Result {
  double p50Ms = 0;  // the encode call alone, as ffmpeg's -benchmark_all times it
  double p99Ms = 0;
  double pathP50Ms = 0;  // submit to frame handler, across the engine's thread
  double pathP99Ms = 0;
  double cpuSeconds = 0;
  double bytes = 0;
};

// User plus system time, with the microseconds added as a fraction: 1 s 250000 us of user time and
// 500000 us of system time give 1.75.
double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. With no samples it leaves both
// outputs as they were, which is zero for a fresh Result.
void percentiles(std::vector<double> values, double& p50, double& p99) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    // The index is q times the count, rounded down: 300 samples give 150 for p50 and 297 for p99,
    // and 10 samples give 5 and 9. The clamp would matter only for a q of 1.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
  };
  p50 = at(0.50);
  p99 = at(0.99);
}

// The raw NV12 frames, written once and mapped, so both encoders read the
// same bytes from the page cache.
class RawFrames {
 public:
  // An NV12 frame takes one and a half bytes per pixel, so 1280x720 needs 1,382,400 bytes and 300
  // such frames about 415 MB, on disk and in the mapping.
  RawFrames(const std::filesystem::path& path, const Size& size, int count)
      : path_(path), frameBytes_(static_cast<std::size_t>(size.width) * size.height * 3 / 2) {
    testing::SyntheticScreen screen(size.width, size.height);
    {
      // The inner block closes the stream before the file is opened for mapping. Bytes still in
      // its buffer would otherwise be absent from the file, and touching a mapped page past the
      // file's end raises SIGBUS.
      std::ofstream out(path, std::ios::binary);
      auto frame = capture::PixelBuffer::allocate(capture::PixelFormat::nv12, size.width, size.height);
      for (int i = 0; i < count; ++i) {
        screen.draw(i, *frame);
        // A single write starting at plane 0 covers luma and chroma, which holds only while the
        // buffer keeps the chroma directly after the luma with no row padding.
        out.write(reinterpret_cast<const char*>(frame->plane(0).data),
                  static_cast<std::streamsize>(frameBytes_));
      }
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    length_ = frameBytes_ * static_cast<std::size_t>(count);
    // MAP_POPULATE reads the pages in now, so that first-touch page faults do not land inside the
    // timed encode calls. The mapping stays valid after the descriptor is closed.
    data_ = static_cast<std::uint8_t*>(::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
    ::close(fd);
  }
  ~RawFrames() {
    if (data_ != MAP_FAILED) ::munmap(data_, length_);
  }
  bool ok() const { return data_ != MAP_FAILED; }

  // Wraps the mapped bytes without copying them, so this object must outlive every buffer it hands
  // out, and index must be below the count given to the constructor. At 1280x720, frame 2 starts
  // at byte 2,764,800 and its chroma 921,600 bytes later.
  std::shared_ptr<const capture::PixelBuffer> frame(int index, const Size& size) const {
    std::uint8_t* base = data_ + frameBytes_ * static_cast<std::size_t>(index);
    const std::ptrdiff_t luma = static_cast<std::ptrdiff_t>(size.width) * size.height;
    return std::make_shared<capture::PixelBuffer>(
        capture::PixelFormat::nv12, size.width, size.height,
        std::array<capture::PixelBuffer::Plane, 3>{
            capture::PixelBuffer::Plane{base, size.width},
            capture::PixelBuffer::Plane{base + luma, size.width}, capture::PixelBuffer::Plane{}},
        nullptr);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::size_t frameBytes_;
  std::size_t length_ = 0;
  std::uint8_t* data_ = static_cast<std::uint8_t*>(MAP_FAILED);
};

// Feeds the frames one at a time, each only after the handler has seen the one before, so no
// frame's latency includes time queued behind another. Timings of the bare encode calls come from
// the wrapped backend, those of the whole path from this loop.
Result runOurs(const RawFrames& frames, const Size& size, int count, int fps) {
  capture::DedicatedThreadExecutor delivery;
  capture::DedicatedThreadExecutor supervision;
  auto backend = std::make_shared<testing::TimingEncoderBackend>(platform::makeX264EncoderBackend());
  auto encoder = capture::H264Encoder::create({
      .backend = backend,
      .deliveryQueue = delivery,
      .supervisionQueue = supervision,
      .makeEngineQueue = [] { return std::make_shared<capture::DedicatedThreadExecutor>(); },
      .clock = base::SystemClock::shared(),
  });
  // Guards configured, deliveredCount and bytes, which the callbacks write while this thread waits
  // on them.
  std::mutex mutex;
  std::condition_variable delivered;
  int deliveredCount = 0;
  double bytes = 0;
  {
    std::lock_guard guard(encoder->lock());
    encoder->setFrameHandler([&](capture::H264EncodedFrame frame, capture::H264Encoder::Done done) {
      {
        std::lock_guard lock(mutex);
        ++deliveredCount;
        bytes += static_cast<double>(frame.avccPayload.size());
      }
      delivered.notify_all();
      done();
    });
  }
  encoder->beginCaptureStream();
  bool configured = false;
  encoder->configure(*capture::H264EncoderConfiguration::make(size.width, size.height, size.bitrate, fps),
                     [&](capture::H264Encoder::ConfigureResult result) {
                       std::lock_guard lock(mutex);
                       configured = result.hasValue();
                       delivered.notify_all();
                     });
  {
    // The limit turns a configuration that never succeeds into an error message instead of a hang.
    std::unique_lock lock(mutex);
    delivered.wait_for(lock, std::chrono::seconds(10), [&] { return configured; });
  }
  if (!configured) {
    std::fprintf(stderr, "encoder did not configure\n");
    return {};
  }

  std::vector<double> latencies;
  rusage before{};
  // Taken after configuration, so setup is not charged to the encoder. RUSAGE_SELF covers every
  // thread of the process, this loop's included.
  getrusage(RUSAGE_SELF, &before);
  // 16,666,666 ns at 60 fps, by integer division. It only stamps the frames; the loop does not
  // pace itself by it.
  const auto frameTime = std::chrono::nanoseconds(1'000'000'000 / fps);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::optional<capture::H264Encoder::Submission> submission;
    {
      std::lock_guard guard(encoder->lock());
      auto submitted = encoder->submit({frames.frame(i, size),
                                        capture::MediaTime::fromNanoseconds(frameTime * i),
                                        capture::MediaTime::fromNanoseconds(frameTime), std::nullopt});
      // Two layers are unwrapped: the call must have succeeded and must also have yielded a
      // submission. It is moved out so that encode runs after the encoder's lock is released.
      if (submitted && *submitted) submission = std::move(**submitted);
    }
    if (submission) encoder->encode(std::move(*submission));
    std::unique_lock lock(mutex);
    // Counts on exactly one delivered frame for each input frame; the total is compared, so a
    // delivery that came before the wait began is still seen.
    delivered.wait(lock, [&] { return deliveredCount == i + 1; });
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  encoder->invalidate();

  Result result;
  percentiles(backend->calls(), result.p50Ms, result.p99Ms);
  percentiles(latencies, result.pathP50Ms, result.pathP99Ms);
  result.cpuSeconds = cpuSeconds(after) - cpuSeconds(before);
  result.bytes = bytes;
  return result;
}

// Runs ffmpeg as a child process, collects its merged output through a pipe and rebuilds per-frame
// encode times from the benchmark lines. CPU time is the child's whole life, startup and raw input
// reading included.
Result runFfmpeg(const RawFrames& frames, const Size& size, int count, int fps,
                 const std::filesystem::path& outputPath) {
  // For 4,000,000 bit/s this gives 4000k, a peak of 6000k and a buffer of 3000k, three quarters of
  // a second at the target rate. The key frame interval of fps * 10 is 600 frames.
  const std::int64_t kilobits = size.bitrate / 1000;
  std::ostringstream command;
  // With exec the shell is replaced by ffmpeg, so the pid waited for below and its exit status are
  // ffmpeg's own.
  command << "exec ffmpeg -hide_banner -nostdin -benchmark_all -f rawvideo -pix_fmt nv12 -s "
          << size.width << "x" << size.height << " -r " << fps << " -i '" << frames.path().string()
          << "' -frames:v " << count
          << " -c:v libx264 -preset superfast -tune zerolatency -profile:v high -bf 0"
          << " -b:v " << kilobits << "k -maxrate " << kilobits * 3 / 2 << "k -bufsize "
          << kilobits * 3 / 4 << "k -g " << fps * 10
          << " -threads " << platform::x264SliceThreadCount(size.height) << " -x264-params " << platform::x264LatencyOptions()
          << " -colorspace bt709 -f h264 '" << outputPath.string() << "' -y 2>&1";
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    const std::string text = command.str();
    ::execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string output;
  char buffer[65536];
  // The pipe is drained to its end before the wait: ffmpeg would block on a full pipe and never
  // exit. The end is only seen because the parent has closed its own write side.
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  // Also catches a missing ffmpeg, for which the shell exits with 127. The zeroed result makes
  // main count a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed:\n%s\n", output.substr(0, 2000).c_str());
    return {};
  }

  // -benchmark_all prints the real time of each encode call in microseconds;
  // the calls between two input decodes belong to one frame.
  std::vector<double> latencies;
  double current = 0;
  bool inFrame = false;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line, '\n')) {
    std::size_t at = 0;
    // One line can hold several records, so the search goes on past each match.
    while ((at = line.find("bench:", at)) != std::string::npos) {
      // Skips the six characters of the marker. "bench: 120 user 10 sys 3500 real encode_video"
      // yields real = 3500, which adds 3.5 ms to the current frame.
      std::istringstream fields(line.substr(at + 6));
      long long user = 0, sys = 0, real = 0;
      std::string word, task;
      fields >> user >> word >> sys >> word >> real >> word >> task;
      if (task == "encode_video") {
        current += static_cast<double>(real) / 1000.0;
        inFrame = true;
      } else if (task == "decode_video" && inFrame) {
        // A decode closes a frame only if an encode came since the last one, so decodes in a row
        // add no zero samples. Encodes of 3000 and 500 us followed by a decode make one sample of
        // 3.5 ms.
        latencies.push_back(current);
        current = 0;
        inFrame = false;
      }
      at += 6;
    }
  }
  // A frame still open when the output ends has no later decode to close it.
  if (inFrame) latencies.push_back(current);

  Result result;
  percentiles(latencies, result.p50Ms, result.p99Ms);
  result.cpuSeconds = cpuSeconds(usage);
  // This is the size of an Annex B file, while ours sums AVCC payloads, so the two byte counts
  // differ slightly in framing too.
  result.bytes = static_cast<double>(std::filesystem::file_size(outputPath));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 frames; text that is not a number reads as 0 and so becomes 10 as well.
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  constexpr int kFps = 60;
  const Size sizes[] = {{1280, 720, 4'000'000}, {1920, 1080, 8'000'000}};
  // The process id keeps two runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("bench-encoder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int failures = 0;
  for (const Size& size : sizes) {
    RawFrames frames(dir / "frames.nv12", size, count);
    if (!frames.ok()) {
      std::fprintf(stderr, "could not map the frames\n");
      return 1;
    }
    // The two encoders run one after the other, so they never compete for the cores.
    const Result ffmpeg = runFfmpeg(frames, size, count, kFps, dir / "ffmpeg.h264");
    const Result ours = runOurs(frames, size, count, kFps);
    std::printf("%dx%d@%d %lld bit/s, %d frames\n", size.width, size.height, kFps,
                static_cast<long long>(size.bitrate), count);
    std::printf("  ours:   p50 %6.2f ms  p99 %6.2f ms  cpu %6.2f s  %8.0f bytes"
                "  (submit to handler: p50 %6.2f ms  p99 %6.2f ms)\n",
                ours.p50Ms, ours.p99Ms, ours.cpuSeconds, ours.bytes, ours.pathP50Ms, ours.pathP99Ms);
    std::printf("  ffmpeg: p50 %6.2f ms  p99 %6.2f ms  cpu %6.2f s  %8.0f bytes\n", ffmpeg.p50Ms,
                ffmpeg.p99Ms, ffmpeg.cpuSeconds, ffmpeg.bytes);
    // Guards the divisions against a failed ffmpeg run. Such a run makes the exit code 1, whereas
    // a missed target below is only printed.
    if (ffmpeg.p50Ms > 0 && ffmpeg.cpuSeconds > 0) {
      std::printf("  ratio ours/ffmpeg: p50 %.2f  p99 %.2f  cpu %.2f\n", ours.p50Ms / ffmpeg.p50Ms,
                  ours.p99Ms / ffmpeg.p99Ms, ours.cpuSeconds / ffmpeg.cpuSeconds);
    } else {
      ++failures;
    }
    if (size.height == 1080) {
      std::printf("  target p99 < 16 ms (submit to handler): %s; cpu <= ffmpeg: %s\n",
                  ours.pathP99Ms < 16 ? "met" : "MISSED",
                  ours.cpuSeconds <= ffmpeg.cpuSeconds ? "met" : "MISSED");
    }
    // Unlinking while mapped is fine on Linux; the disk space comes back when frames is destroyed
    // at the end of this pass, before the next size is written.
    std::filesystem::remove(frames.path());
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
