// Captures a 1920x1080 Xvfb at 60 fps with our pipeline (X11 grabber,
// swscale, x264 engine) and with ffmpeg's x11grab + libx264 at the same
// encoder settings, in one run on the same server, for a static screen and
// for a screen that a separate X client redraws every frame. Prints CPU
// ratios, our frame rate and the time from the grab to the encoded frame in
// the frame handler (the point where the video route seals it), split into
// the way to the x264 call, the call and the delivery after it.
//
// Usage: bench_capture [seconds per phase]   (needs Xvfb and ffmpeg)
// Internal: bench_capture --paint DISPLAY SECONDS (the redrawing client)

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/capture/timing_encoder_backend.h"
#include "platform/x264/x264_encoder_backend.h"
#include "support/capture_pipeline_rig.h"
#include "support/xvfb_server.h"

namespace {

using namespace tandrel;

// The painters, the ffmpeg command and our rig all read these, so a change reaches both sides of
// the comparison. paintStill sends bands of 30 rows, so the height has to stay a multiple of 30
// (1080 is 36 bands).
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr std::int64_t kBitrate = 8'000'000;
constexpr double kStaticCpuRatioTarget = 0.01;

// User and system time together, since reading the screen costs time in the kernel as well as in
// the process.
double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF sums all threads of this process but leaves out children, so neither the painter nor
// ffmpeg ends up in our own figure.
double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// The frame observer subtracts a frame's presentation time from this value, so both have to be
// nanoseconds on CLOCK_MONOTONIC.
std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// Keeps the text before the first space, the one-minute average: "0.52 0.58 0.59 ..." becomes
// "0.52". The result is empty when the file can't be opened or read.
std::string loadAverage() {
  char text[64] = {};
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, file) == nullptr) text[0] = 0;
    std::fclose(file);
  }
  std::string line(text);
  return line.substr(0, line.find(' '));
}

// A round trip: the server handles a connection's requests in order, so once this reply is here
// everything sent before it has been carried out. Waiting also flushes xcb's output buffer. The
// caller owns the reply, hence the free.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Fills the root with a tiled 64x64 gradient whose origin moves a few
// pixels a frame: every pixel changes every frame, like a fast scroll.
int paint(const char* display, double seconds) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_pixmap_t tile = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, tile, screen->root, 64, 64);
  const xcb_gcontext_t drawGc = xcb_generate_id(c);
  xcb_create_gc(c, drawGc, tile, 0, nullptr);
  std::vector<std::uint32_t> pixels(64 * 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Red grows with x, green with y, and blue switches between 40 and 220 in diagonal stripes
      // 16 pixels wide. At x = 10, y = 2 that gives red 40, green 8 and, as 12 < 16, blue 40.
      pixels[static_cast<std::size_t>(y * 64 + x)] =
          (static_cast<std::uint32_t>(x * 4) << 16) | (static_cast<std::uint32_t>(y * 4) << 8) |
          static_cast<std::uint32_t>(((x + y) % 32) < 16 ? 40 : 220);
    }
  }
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, tile, drawGc, 64, 64, 0, 0, 0, screen->root_depth,
                static_cast<std::uint32_t>(pixels.size() * 4), reinterpret_cast<const std::uint8_t*>(pixels.data()));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  // X reads the values in the order of their mask bits, not in the order the mask is written: the
  // fill style's bit is lower than the tile's, so it comes first.
  const std::uint32_t values[] = {XCB_FILL_STYLE_TILED, tile};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FILL_STYLE | XCB_GC_TILE, values);
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(screen->width_in_pixels),
                            static_cast<std::uint16_t>(screen->height_in_pixels)};
  const std::int64_t period = 1'000'000'000 / kFps;
  const std::int64_t end = monotonicNanoseconds() + static_cast<std::int64_t>(seconds * 1e9);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int frame = 0; monotonicNanoseconds() < end; ++frame) {
    // Moves 3 pixels across and 1 down a frame. Wrapping at 64, the tile's size, leaves no jump: x
    // goes from 63 at frame 21 to 2 at frame 22, the same picture as 66.
    const std::uint32_t origin[] = {static_cast<std::uint32_t>((frame * 3) % 64), static_cast<std::uint32_t>(frame % 64)};
    xcb_change_gc(c, gc, XCB_GC_TILE_STIPPLE_ORIGIN_X | XCB_GC_TILE_STIPPLE_ORIGIN_Y, origin);
    xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
    // Without the round trip the requests could stay in xcb's buffer and reach the server several
    // frames at a time.
    sync(c);
    // Each deadline is the previous deadline plus one period, not the current time plus one, so
    // drawing time doesn't add up to drift. After a late frame the absolute sleep returns at once
    // until the schedule is caught up.
    next.tv_nsec += period;
    // One carry is enough, as the period of 16,666,666 ns is far below a second.
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  xcb_disconnect(c);
  return 0;
}

// Draws a still picture once.
void paintStill(const std::string& display) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  // A band of 30 rows is 1920 * 30 * 4 = 230,400 bytes, which fits in the 262,140 bytes of a core
  // X request; the whole picture would not.
  std::vector<std::uint32_t> row(kWidth * 30);
  for (int y = 0; y < kHeight; y += 30) {
    for (int r = 0; r < 30; ++r) {
      for (int x = 0; x < kWidth; ++x) {
        // A checkerboard of 40-pixel squares. The row is counted from the top of the screen (y +
        // r), because bands of 30 rows don't line up with the squares: the first colour change
        // falls in the second band, at y = 30, r = 10.
        row[static_cast<std::size_t>(r * kWidth + x)] = ((x / 40 + (y + r) / 40) % 2) != 0 ? 0xE0E0E0 : 0x304060;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kWidth, 30, 0, static_cast<std::int16_t>(y), 0, 24,
                  static_cast<std::uint32_t>(row.size() * 4), reinterpret_cast<const std::uint8_t*>(row.data()));
  }
  sync(c);
  xcb_disconnect(c);
}

// Runs this same binary again in its --paint mode, so that the drawing is a separate X client
// whose CPU time stays out of selfCpu(). The caller has to wait for the returned pid.
pid_t spawnPainter(const std::string& display, double seconds) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string duration = std::to_string(seconds);
    execl("/proc/self/exe", "bench_capture", "--paint", display.c_str(), duration.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or print twice.
    _exit(127);
  }
  return child;
}

// What one run yields. All zeros means that the run could not be made; runFfmpeg fills only the
// first three fields, as it sees no single frames.
struct Measure {
  double cpuSeconds = 0;
  double frames = 0;
  double seconds = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double encodeP50Ms = 0;  // the x264 call alone
  double encodeP99Ms = 0;
  // Grab to the x264 call (read, cursor, conversion, submission, the
  // engine's queue), and its end to the frame handler (the delivery queue).
  double toCallP50Ms = 0, toCallP99Ms = 0;
  double afterCallP50Ms = 0, afterCallP99Ms = 0;
};

// Each encoded frame's grab and arrival at the frame handler, matched with
// the x264 call that made it.
struct FrameArrival {
  std::int64_t presentationNs = 0;
  std::int64_t handledNs = 0;
};

// Joins the two lists on the grab time, which both carry; arrivals without a matching call are
// skipped. A frame grabbed at 10 ms, encoded from 13 to 18 ms and handled at 19 ms adds 3 ms
// before the call and 1 ms after it. Each percentile is taken on its own, so the parts need not
// add up to the total's percentile.
void splitAroundCalls(const std::vector<FrameArrival>& arrivals,
                      const std::vector<testing::TimingEncoderBackend::Call>& calls, Measure& measure) {
  std::map<std::int64_t, const testing::TimingEncoderBackend::Call*> byGrab;
  for (const auto& call : calls) byGrab[call.presentationTime.count()] = &call;
  std::vector<double> toCall, afterCall;
  for (const FrameArrival& arrival : arrivals) {
    const auto found = byGrab.find(arrival.presentationNs);
    if (found == byGrab.end()) continue;
    // These counts are set against CLOCK_MONOTONIC nanoseconds below, so the calls' clock must
    // have the same epoch and tick, as steady_clock has with libstdc++ on Linux.
    const std::int64_t began = found->second->began.time_since_epoch().count();
    const std::int64_t ended = found->second->ended.time_since_epoch().count();
    toCall.push_back(static_cast<double>(began - arrival.presentationNs) / 1e6);
    afterCall.push_back(static_cast<double>(arrival.handledNs - ended) / 1e6);
  }
  measure.toCallP50Ms = percentile(toCall, 0.50);
  measure.toCallP99Ms = percentile(toCall, 0.99);
  measure.afterCallP50Ms = percentile(afterCall, 0.50);
  measure.afterCallP99Ms = percentile(afterCall, 0.99);
}

Measure runFfmpeg(const std::string& display, double seconds) {
  const std::int64_t kilobits = kBitrate / 1000;
  // With 8000 kbit/s this asks for a maximum rate of 12000k, a buffer of 6000k and a key frame
  // every 600 frames. Slice threads and latency options come from our x264 platform code, so they
  // follow it when it changes. The leading exec replaces the shell, which makes the forked pid
  // ffmpeg itself.
  const std::string command =
      "exec ffmpeg -hide_banner -nostdin -f x11grab -framerate " + std::to_string(kFps) + " -video_size " +
      std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + display + " -t " + std::to_string(seconds) +
      " -c:v libx264 -preset superfast -tune zerolatency -profile:v high -bf 0 -b:v " + std::to_string(kilobits) +
      "k -maxrate " + std::to_string(kilobits * 3 / 2) + "k -bufsize " + std::to_string(kilobits * 3 / 4) + "k -g " +
      std::to_string(kFps * 10) + " -threads " + std::to_string(platform::x264SliceThreadCount(kHeight)) +
      " -x264-params " + std::string(platform::x264LatencyOptions()) + " -pix_fmt yuv420p -f null - 2>&1";
  int fds[2];
  if (pipe(fds) != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the output.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  // Reads to the end before waiting: ffmpeg would block on a full pipe, and wait4 would then never
  // return.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  // Unlike RUSAGE_CHILDREN, this reports the one child, so an earlier painter or ffmpeg run is not
  // added in. The wall time taken after it includes ffmpeg's start and exit.
  wait4(child, &status, 0, &usage);
  Measure measure;
  measure.cpuSeconds = cpuSeconds(usage);
  measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::smatch match;
  std::string::const_iterator from = output.cbegin();
  // ffmpeg repeats its progress line, so the loop goes through all matches and the last one
  // stands: "frame= 60" followed by "frame= 300" leaves 300.
  while (std::regex_search(from, output.cend(), match, std::regex("frame=\\s*([0-9]+)"))) {
    measure.frames = std::stod(match[1].str());
    from = match.suffix().first;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed:\n%s\n", output.substr(0, 2000).c_str());
  }
  return measure;
}

// Measures a window inside a running pipeline: the frame observer collects latencies while
// `measuring` is set, and CPU time is the difference of two selfCpu() readings around the sleep.
// Unlike ffmpeg's figures, these leave out startup.
Measure runOurs(const std::string& display, double seconds) {
  auto timing = std::make_shared<testing::TimingEncoderBackend>(platform::makeX264EncoderBackend());
  testing::CapturePipelineRig rig(display, timing);
  if (!rig.ok()) {
    std::fprintf(stderr, "pipeline: %s\n", rig.failure().c_str());
    return {};
  }
  rig.keepsFrames = false;
  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<FrameArrival> arrivals;
  std::atomic<bool> measuring{false};
  rig.setFrameObserver([&](const capture::H264EncodedFrame& frame) {
    if (!measuring) return;
    // Read before the lock is taken, so that waiting for the mutex doesn't count as latency.
    const std::int64_t now = monotonicNanoseconds();
    const double ms = static_cast<double>(now - frame.presentationTime.value) / 1e6;
    std::lock_guard guard(mutex);
    latencies.push_back(ms);
    arrivals.push_back({frame.presentationTime.value, now});
  });
  auto started = rig.start({std::nullopt, kFps, kBitrate, std::nullopt, std::nullopt});
  if (!started || !*started) {
    // Two levels of failure: an empty outer value is a timeout, an inner one carries the
    // pipeline's own error.
    std::fprintf(stderr, "start failed: %s\n", started ? started->error().errorDescription().c_str() : "timeout");
    return {};
  }
  // Past the first key frame and the engine's start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  measuring = true;
  // The calls made while warming up are already in the list; their number is kept so that they can
  // be cut off the front afterwards.
  const std::size_t callsBefore = timing->calls().size();
  const double cpuBefore = selfCpu();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  Measure measure;
  measure.cpuSeconds = selfCpu() - cpuBefore;
  measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // An observer that passed the `measuring` check just before it was cleared may still be
  // appending, so the vectors are read under the lock.
  std::lock_guard guard(mutex);
  measure.frames = static_cast<double>(latencies.size());
  measure.p50Ms = percentile(latencies, 0.50);
  measure.p99Ms = percentile(latencies, 0.99);
  std::vector<double> calls = timing->calls();
  // With 18 calls before the window and 318 in all, the last 300 remain. The minimum keeps the
  // erased range inside the vector.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(callsBefore, calls.size())));
  measure.encodeP50Ms = percentile(calls, 0.50);
  measure.encodeP99Ms = percentile(calls, 0.99);
  // Takes the whole list of calls, warm-up included: matching by grab time leaves out those
  // without a recorded arrival.
  splitAroundCalls(arrivals, timing->timedCalls(), measure);
  return measure;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before everything else: a spawned painter enters here too and must draw on the
  // given display instead of starting a server and a benchmark of its own.
  if (argc == 4 && std::string(argv[1]) == "--paint") return paint(argv[2], std::atof(argv[3]));
  // Text that isn't a number reads as 0 and so becomes the minimum of 2 seconds.
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 5.0;
  testing::XvfbServer server({kWidth, kHeight, 24, {}});
  if (!server.started()) {
    std::fprintf(stderr, "Xvfb: %s\n", server.failure().c_str());
    return 1;
  }
  const std::string display = server.displayName();
  int failures = 0;

  paintStill(display);
  server.run("xdotool mousemove 1900 1060 >/dev/null 2>&1");
  const Measure ffmpegStatic = runFfmpeg(display, seconds);
  const Measure oursStatic = runOurs(display, seconds);
  std::printf("static screen, %dx%d at %d fps, %.0f s\n", kWidth, kHeight, kFps, seconds);
  std::printf("  ffmpeg x11grab+libx264: cpu %.2f s (%.1f%% of a core), %.0f frames\n", ffmpegStatic.cpuSeconds,
              100 * ffmpegStatic.cpuSeconds / ffmpegStatic.seconds, ffmpegStatic.frames);
  std::printf("  ours:                   cpu %.3f s (%.2f%% of a core), %.0f frames encoded while measured\n", oursStatic.cpuSeconds,
              100 * oursStatic.cpuSeconds / oursStatic.seconds, oursStatic.frames);
  // No CPU time means that ffmpeg never ran, which leaves nothing to divide by.
  if (ffmpegStatic.cpuSeconds > 0) {
    const double ratio = oursStatic.cpuSeconds / ffmpegStatic.cpuSeconds;
    std::printf("  ratio ours/ffmpeg cpu %.3f (target <= %.2f: %s)\n", ratio, kStaticCpuRatioTarget,
                ratio <= kStaticCpuRatioTarget ? "met" : "MISSED");
  } else {
    ++failures;
  }

  // The 2 extra seconds cover the 300 ms head start and the time the capture needs to start, so
  // that the screen keeps changing until the measurement ends.
  const pid_t painterForFfmpeg = spawnPainter(display, seconds + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Measure ffmpegMoving = runFfmpeg(display, seconds);
  // Waits for the first painter to finish before the next starts, so two never draw at once and
  // our run gets the same sequence from frame 0.
  waitpid(painterForFfmpeg, nullptr, 0);
  const pid_t painterForUs = spawnPainter(display, seconds + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Measure oursMoving = runOurs(display, seconds);
  waitpid(painterForUs, nullptr, 0);
  std::printf("screen redrawn every frame, %dx%d at %d fps, %.0f s (load average %s)\n", kWidth, kHeight, kFps,
              seconds, loadAverage().c_str());
  const double ffmpegFps = ffmpegMoving.seconds > 0 ? ffmpegMoving.frames / ffmpegMoving.seconds : 0;
  const double oursFps = oursMoving.seconds > 0 ? oursMoving.frames / oursMoving.seconds : 0;
  // Milliseconds of CPU per frame: 6 s over 300 frames is 20 ms. A run without frames gives 0
  // instead of a division by zero.
  const double ffmpegPerFrame = ffmpegMoving.frames > 0 ? 1000 * ffmpegMoving.cpuSeconds / ffmpegMoving.frames : 0;
  const double oursPerFrame = oursMoving.frames > 0 ? 1000 * oursMoving.cpuSeconds / oursMoving.frames : 0;
  std::printf("  ffmpeg x11grab+libx264: cpu %.2f s (%.0f%% of a core), %.1f fps, %.1f ms cpu a frame\n",
              ffmpegMoving.cpuSeconds, 100 * ffmpegMoving.cpuSeconds / ffmpegMoving.seconds, ffmpegFps, ffmpegPerFrame);
  std::printf("  ours:                   cpu %.2f s (%.0f%% of a core), %.1f fps, %.1f ms cpu a frame\n",
              oursMoving.cpuSeconds, 100 * oursMoving.cpuSeconds / oursMoving.seconds, oursFps, oursPerFrame);
  std::printf("  ours: grab to encoded frame p50 %.2f ms p99 %.2f ms; of which the x264 call p50 %.2f ms p99 %.2f ms\n",
              oursMoving.p50Ms, oursMoving.p99Ms, oursMoving.encodeP50Ms, oursMoving.encodeP99Ms);
  std::printf("        grab to the x264 call (read, cursor, convert, submit, queue) p50 %.2f ms p99 %.2f ms;\n"
              "        the call's end to the frame handler (delivery queue) p50 %.2f ms p99 %.2f ms\n",
              oursMoving.toCallP50Ms, oursMoving.toCallP99Ms, oursMoving.afterCallP50Ms, oursMoving.afterCallP99Ms);
  if (ffmpegMoving.cpuSeconds > 0 && ffmpegPerFrame > 0) {
    // The target is judged on total CPU, with the cost per frame beside it because the frame
    // counts can differ: at 6 s each, 300 frames of ours against 240 give a ratio of 1.0 but 0.8
    // per frame. The 16.7 ms limit is one frame at 60 fps.
    const double ratio = oursMoving.cpuSeconds / ffmpegMoving.cpuSeconds;
    std::printf("  ratio ours/ffmpeg cpu %.2f, per frame %.2f (target <= 1.0: %s); 60 fps sustained: %s; "
                "p99 < 16.7 ms: %s\n",
                ratio, oursPerFrame / ffmpegPerFrame, ratio <= 1.0 ? "met" : "MISSED", oursFps >= 59 ? "met" : "MISSED",
                oursMoving.p99Ms < 16.7 ? "met" : "MISSED");
  } else {
    ++failures;
  }
  // A missed target is only printed; the exit status turns 1 when a phase has no usable ffmpeg
  // figures to compare with.
  return failures == 0 ? 0 : 1;
}
