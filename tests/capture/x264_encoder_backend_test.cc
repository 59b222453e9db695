/*
 * The tests run the x264 encoder for real and judge its output from outside. Most encode a
 * synthetic stream through encodeX264TestStream, write it as an Annex B file into a temporary
 * directory and let ffmpeg or ffprobe read it back, so the encoder's own claims are checked
 * against an independent decoder. Others open a session on the backend directly, where both the
 * session and each encoded sample arrive through callbacks that run before the call returns. Those
 * cover rate changes, frame sizes, memory after a restart and thread scheduling.
 */
#include "platform/x264/x264_encoder_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "capture/h264_encoder.h"
#include "fakes/capture/synthetic_screen.h"
#include "platform/allocator/allocator_heaps.h"
#include "platform/process/short_scheduler_slice.h"
#include "support/own_memory.h"
#include "support/scheduler_slices.h"
#include "support/test_environment.h"
#include "support/x264_test_stream.h"

namespace tandrel::capture {
namespace {

using namespace std::chrono_literals;

// Annex B with start codes: parameter sets before each key frame, then the
// NAL units of the AVCC payload. Fails the test on a malformed payload.
std::string toAnnexB(const std::vector<H264EncodedFrame>& frames) {
  // The array has no terminator and starts with zero bytes, so each append must give the length 4;
  // treated as a C string it would add nothing.
  static const char kStartCode[] = {0, 0, 0, 1};
  std::string out;
  for (const H264EncodedFrame& frame : frames) {
    for (const base::Bytes& set : frame.parameterSets) {
      out.append(kStartCode, 4);
      out.append(base::asText(set));
    }
    // This is EXPECT and not ASSERT because a fatal gtest assertion can only stand in a function
    // that returns void. Conversion goes on after a bad payload, but the test has failed.
    EXPECT_TRUE(testing::appendAnnexB(frame.avccPayload, 4, out)) << "a malformed AVCC payload";
  }
  return out;
}

std::filesystem::path writeStream(const testing::TempDir& dir, const std::vector<H264EncodedFrame>& frames) {
  const auto path = dir.path() / "stream.h264";
  // The stream object is a temporary, so the file is flushed and closed at the end of this
  // statement, before a tool opens the returned path. The directory belongs to the caller and must
  // outlive the use of that path.
  std::ofstream(path, std::ios::binary) << toAnnexB(frames);
  return path;
}

// What ffmpeg's header trace says about each slice, in decoding order.
struct SliceTrace {
  // The type of the NAL unit that carried the slice, or -1 if the trace named a slice before any
  // unit.
  int nalUnitType;
  // The raw value from the slice header, 0 to 9, not yet reduced to a slice type.
  int sliceType;
};
// The parameter sets come again before each key frame, so the first two lists can hold several
// entries for one stream. All of them have to agree, not just the first.
struct StreamTrace {
  std::vector<int> profiles;
  std::vector<int> entropyModes;
  std::vector<SliceTrace> slices;
};

// The stream is copied rather than decoded, and the trace_headers filter logs each syntax element
// as it passes. The log goes to stderr, hence the redirection into the captured output.
StreamTrace traceHeaders(const std::filesystem::path& stream) {
  std::string output;
  const int status = testing::runShell(
      "ffmpeg -hide_banner -nostdin -f h264 -i '" + stream.string() +
          "' -c:v copy -bsf:v trace_headers -f null - 2>&1",
      &output);
  EXPECT_EQ(status, 0) << output.substr(0, 2000);
  StreamTrace trace;
  // A trace line ends in the element's name, its bits and its value: "nal_unit_type 00101 = 5"
  // yields the name and 5. The space required before the name keeps a longer name with the same
  // ending from matching.
  static const std::regex field(R"(\s(profile_idc|entropy_coding_mode_flag|nal_unit_type|slice_type)\s+[01]+ = (\d+))");
  std::istringstream lines(output);
  std::string line;
  int lastNalType = -1;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, field)) continue;
    const std::string name = match[1];
    const int value = std::stoi(match[2]);
    if (name == "profile_idc") trace.profiles.push_back(value);
    if (name == "entropy_coding_mode_flag") trace.entropyModes.push_back(value);
    // The NAL header comes before the slice header in the bitstream and so in the trace.
    // Remembering the last type seen is enough to pair it with the slice that follows.
    if (name == "nal_unit_type") lastNalType = value;
    if (name == "slice_type") trace.slices.push_back({lastNalType, value});
  }
  return trace;
}

TEST(X264Encoder, StreamDecodesCleanlyWithFfmpeg) {
  TANDREL_REQUIRE_TOOL("ffmpeg");
  TANDREL_REQUIRE_TOOL("ffprobe");
  const std::vector<H264EncodedFrame> frames = testing::encodeX264TestStream({});
  ASSERT_EQ(frames.size(), 90u);
  testing::TempDir dir;
  const auto path = writeStream(dir, frames);

  std::string errors;
  // At this log level ffmpeg prints errors only, so a stream that decodes without complaint leaves
  // the output empty. The exit status alone would not show errors that the decoder conceals.
  EXPECT_EQ(testing::runShell("ffmpeg -v error -nostdin -f h264 -i '" + path.string() +
                                  "' -f null - 2>&1",
                              &errors),
            0);
  EXPECT_EQ(errors, "");
  std::string probe;
  // With -count_frames ffprobe decodes the whole stream, so nb_read_frames counts decoded frames.
  // The chosen output format gives bare key=value lines, and the newline in each search below
  // makes the value exact: "width=640\n" does not match a width of 6400.
  ASSERT_EQ(testing::runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames,profile,width,height,pix_fmt,color_space "
                              "-of default=nw=1 '" + path.string() + "'",
                              &probe),
            0);
  EXPECT_NE(probe.find("profile=High\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=640\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=360\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("pix_fmt=yuv420p\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=bt709\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=90\n"), std::string::npos) << probe;
}

TEST(X264Encoder, HighProfileCabacAndOnlyIAndPSlices) {
  TANDREL_REQUIRE_TOOL("ffmpeg");
  const std::vector<H264EncodedFrame> frames = testing::encodeX264TestStream({});
  testing::TempDir dir;
  const StreamTrace trace = traceHeaders(writeStream(dir, frames));
  ASSERT_FALSE(trace.profiles.empty());
  // In the H.264 standard profile_idc 100 is High, and entropy_coding_mode_flag 1 below selects
  // CABAC.
  for (int profile : trace.profiles) EXPECT_EQ(profile, 100);
  ASSERT_FALSE(trace.entropyModes.empty());
  for (int mode : trace.entropyModes) EXPECT_EQ(mode, 1);
  // A frame may be cut into several slices, so the trace can hold more slices than frames but not
  // fewer.
  ASSERT_GE(trace.slices.size(), frames.size());
  for (const SliceTrace& slice : trace.slices) {
    const int type = slice.sliceType % 5;  // 0 P, 1 B, 2 I
    EXPECT_TRUE(type == 0 || type == 2) << "slice_type " << slice.sliceType;
  }
}

// Key frames as ffprobe sees them, one flag per decoded frame.
std::vector<bool> probeKeyFrames(const std::filesystem::path& stream) {
  std::string output;
  EXPECT_EQ(testing::runShell("ffprobe -v error -select_streams v:0 -show_entries "
                              "frame=key_frame,pict_type -of csv=p=0 '" +
                                  stream.string() + "'",
                              &output),
            0);
  std::vector<bool> keys;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Searching backwards from position 0 makes this a prefix test: "1,I" is a key frame, "0,P" is
    // not. Blank lines are skipped so that an index into the result remains a frame number.
    if (!line.empty()) keys.push_back(line.rfind("1,I", 0) == 0);
  }
  return keys;
}

// Each case lets one limit act alone. At 33.3 ms a frame, 50 frames last only 1.7 s, so the frame
// count decides; at 200 ms a frame, 50 frames last 10 s, long before 300 frames have passed.
TEST(X264Encoder, KeyFramesAtMostEveryTenSecondsAndTenTimesTheRate) {
  TANDREL_REQUIRE_TOOL("ffprobe");
  struct Case {
    const char* name;
    // The rate given to the encoder, which sets the frame limit. It is separate from the spacing,
    // which sets the timestamps the frames really carry.
    std::int64_t fps;
    std::chrono::nanoseconds spacing;
    int frames;
    std::vector<int> keyFrames;
  } cases[] = {
      // 5 fps allows 50 frames between key frames; frames come at 30 fps.
      {"frame count rule", 5, 33'333'333ns, 130, {0, 50, 100}},
      // 30 fps allows 300 frames, but an idle screen sends 5 a second, so
      // 10 s pass first.
      {"ten-second rule", 30, 200ms, 120, {0, 50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::X264TestStreamSpec spec;
    spec.framesPerSecond = c.fps;
    spec.spacing = c.spacing;
    spec.frameCount = c.frames;
    const std::vector<H264EncodedFrame> frames = testing::encodeX264TestStream(spec);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames));
    testing::TempDir dir;
    const std::vector<bool> probed = probeKeyFrames(writeStream(dir, frames));
    // Sizes must agree before the loop indexes both lists with the same number.
    ASSERT_EQ(probed.size(), frames.size());
    std::vector<int> keyFrames;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].isKeyFrame, probed[i]) << "frame " << i;
      // A key frame brings its sequence and picture parameter sets, so a decoder can join there;
      // other frames bring none.
      EXPECT_EQ(frames[i].parameterSets.size(), frames[i].isKeyFrame ? 2u : 0u) << "frame " << i;
      if (frames[i].isKeyFrame) keyFrames.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(keyFrames, c.keyFrames);
  }
}

TEST(X264Encoder, KeyFrameRequestHonouredOnTheNextFrame) {
  TANDREL_REQUIRE_TOOL("ffprobe");
  testing::X264TestStreamSpec spec;
  // Frames 17 and 18 are neighbours on purpose: the second request must give a key frame of its
  // own and not be merged into the first.
  spec.keyFrameRequests = {17, 18, 60};
  const std::vector<H264EncodedFrame> frames = testing::encodeX264TestStream(spec);
  testing::TempDir dir;
  const std::vector<bool> probed = probeKeyFrames(writeStream(dir, frames));
  ASSERT_EQ(probed.size(), frames.size());
  std::vector<int> keyFrames;
  for (std::size_t i = 0; i < probed.size(); ++i) {
    if (probed[i]) keyFrames.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(keyFrames, (std::vector<int>{0, 17, 18, 60}));
  EXPECT_EQ(frames[17].parameterSets.size(), 2u);
}

// Bits in every window of one second (fps consecutive frames).
std::vector<double> oneSecondWindowBits(const std::vector<H264EncodedFrame>& frames,
                                        std::size_t fps) {
  std::vector<double> windows;
  // The window slides by one frame, so 180 frames at 30 fps give 151 windows. Adding on the left
  // avoids the unsigned wrap that subtracting fps from a shorter list would cause; such a list
  // gives no windows.
  for (std::size_t start = 0; start + fps <= frames.size(); ++start) {
    double bits = 0;
    for (std::size_t i = start; i < start + fps; ++i) {
      bits += 8.0 * static_cast<double>(frames[i].avccPayload.size());
      // Each parameter set is counted with four more bytes, the size of the start code that
      // toAnnexB puts before it.
      for (const auto& set : frames[i].parameterSets) bits += 8.0 * static_cast<double>(set.size() + 4);
    }
    windows.push_back(bits);
  }
  return windows;
}

TEST(X264Encoder, EveryOneSecondWindowStaysWithinTheCeiling) {
  struct Case {
    const char* name;
    int width, height;
    std::int64_t bitrate, fps;
  } cases[] = {
      {"starved 720p", 1280, 720, 500'000, 30},
      {"ample 360p", 640, 360, 4'000'000, 30},
      {"60 fps", 640, 360, 1'000'000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::X264TestStreamSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.bitrate = c.bitrate;
    spec.framesPerSecond = c.fps;
    spec.frameCount = static_cast<int>(c.fps) * 6;
    spec.spacing = std::chrono::nanoseconds(1'000'000'000 / c.fps);
    // A key frame forced halfway through the six seconds puts a costly frame into a running
    // stream, where the windows around it are hardest to keep within bounds.
    spec.keyFrameRequests = {static_cast<int>(c.fps) * 3};
    const std::vector<H264EncodedFrame> frames = testing::encodeX264TestStream(spec);
    const std::vector<double> windows = oneSecondWindowBits(frames, static_cast<std::size_t>(c.fps));
    // The peak may be one and a half times the average rate: 500,000 bit/s gives a ceiling of
    // 750,000, and the check below passes up to 825,000 bits in a window.
    const double ceiling = 1.5 * static_cast<double>(c.bitrate);
    ASSERT_FALSE(windows.empty());
    // The rate control bounds a half-second buffer at the ceiling rather than
    // every sliding window, so a window that opens on a full buffer may pass
    // the ceiling a little; 10% covers that (measured peaks stay under 1.0).
    for (std::size_t start = 0; start < windows.size(); ++start) {
      // ASSERT ends the test at the first window over the limit, since the overlapping ones after
      // it would mostly repeat the same failure.
      ASSERT_LE(windows[start], 1.1 * ceiling) << "window from frame " << start;
    }
    double total = 0;
    for (const auto& frame : frames) total += 8.0 * static_cast<double>(frame.avccPayload.size());
    EXPECT_LE(total / 6.0, 1.1 * static_cast<double>(c.bitrate));
  }
}

// A frame no bitrate here can carry: the screen under fresh noise.
std::shared_ptr<PixelBuffer> noisyFrame(const testing::SyntheticScreen& screen, int index) {
  auto frame = screen.frame(index);
  // The seed depends on the index, so the noise differs from frame to frame and prediction from
  // the previous frame gains little, yet each run sees the same pictures. Unsigned arithmetic
  // makes the wrap-around well defined.
  std::uint32_t state = 2654435761U * static_cast<std::uint32_t>(index + 1);
  const PixelBuffer::Plane& luma = frame->plane(0);
  for (int y = 0; y < frame->height(); ++y) {
    for (int x = 0; x < frame->width(); ++x) {
      state = state * 1664525U + 1013904223U;
      // The shift leaves the top four bits, 0 to 15, so only the low half of each luma byte
      // changes. The high bits are used because the low bits of such a generator repeat after
      // short cycles.
      luma.data[y * luma.stride + x] ^= static_cast<std::uint8_t>(state >> 28);
    }
  }
  return frame;
}

TEST(X264Encoder, ReconfiguresRateInPlace) {
  auto backend = platform::makeX264EncoderBackend();
  // The output callback writes here by reference for as long as the session lives. Being declared
  // before the session, the vector is destroyed after it.
  std::vector<std::size_t> sizes;
  std::unique_ptr<H264CompressionSession> session;
  backend->makeSession(*H264EncoderConfiguration::make(640, 360, 4'000'000, 30), true,
                       [&sizes](H264SessionOutput output) {
                         ASSERT_TRUE(output.sample && output.sample->data);
                         sizes.push_back(output.sample->data->size());
                       },
                       [&session](H264EncoderBackend::SessionResult result) {
                         ASSERT_TRUE(result.hasValue());
                         session = std::move(result).value();
                       });
  // The ASSERT inside the callback only leaves the callback, so the session has to be checked
  // again here.
  ASSERT_TRUE(session);
  testing::SyntheticScreen screen(640, 360);
  auto encodeSecond = [&](int second) {
    std::size_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
      const int index = second * 30 + i;
      const std::size_t before = sizes.size();
      // The index counts on across seconds, so timestamps keep rising through the rate change
      // instead of starting over.
      auto call = session->encodeFrame(*noisyFrame(screen, index),
                                       MediaTime::fromNanoseconds(33'333'333ns * index),
                                       MediaTime::fromNanoseconds(33'333'333ns), false,
                                       static_cast<std::uint64_t>(index + 1));
      EXPECT_EQ(call.status, 0);
      EXPECT_EQ(sizes.size(), before + 1);  // no delay: the output comes inside the call
      if (i > 0) bytes += sizes.back();  // leave out the first frame of a second
    }
    return bytes;
  };
  // The first second is encoded but not measured, so that the rate control has settled before the
  // fast figure is taken. The second after the rate change is left out in the same way.
  encodeSecond(0);
  const std::size_t fast = encodeSecond(1);
  // x264 keeps an average target once running; the ceiling moves with it,
  // so a lower rate takes hold at once.
  EXPECT_EQ(session->reconfigure(*H264EncoderConfiguration::make(640, 360, 500'000, 30)), 0);
  encodeSecond(2);
  const std::size_t slow = encodeSecond(3);
  // The rate falls to an eighth; asking for a factor of four leaves room for the rate control to
  // be inexact.
  EXPECT_GT(fast, slow * 4) << "slow " << slow << " fast " << fast;
  // 750,000 is the ceiling of 1.5 times the new 500,000 bit/s.
  EXPECT_LE(8.0 * static_cast<double>(slow), 1.1 * 750'000);
  // Only the rate can change in place. Another picture size is refused, and the session must still
  // answer calls afterwards.
  EXPECT_NE(session->reconfigure(*H264EncoderConfiguration::make(1280, 720, 4'000'000, 30)), 0);

  // A frame of another size is refused, not read past its end.
  auto wrong = session->encodeFrame(*testing::SyntheticScreen(320, 180).frame(0),
                                    MediaTime::fromNanoseconds(10s), MediaTime(), false, 99);
  EXPECT_NE(wrong.status, 0);
  bool finished = false;
  // The completion runs before invalidate returns, so the flag can be read without waiting.
  session->invalidate([&finished] { finished = true; });
  EXPECT_TRUE(finished);
}

// A restarting stream starts its next session while the last one still
// closes on its own queue, so the old frames are freed below the new ones
// in the heap: they still go back to the system as the old session closes.
TEST(X264Encoder, ASessionClosedBehindTheNextHandsItsFramesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heaps";
#endif
  // This comes before the first session, so that all the encoders' allocations are made under the
  // bounded heaps.
  platform::boundAllocatorHeaps();
  const auto anonymousKiB = [] { return testing::ownMemoryKiB("/proc/self/smaps_rollup", "Anonymous"); };
  auto backend = platform::makeX264EncoderBackend();
  testing::SyntheticScreen screen(1280, 720);
  // Returns the session still open with five frames encoded, or null if it could not be made; the
  // loop condition covers the null case and the callers assert.
  const auto encodeSession = [&] {
    std::unique_ptr<H264CompressionSession> session;
    backend->makeSession(*H264EncoderConfiguration::make(1280, 720, 4'000'000, 30), true, [](H264SessionOutput) {},
                         [&session](H264EncoderBackend::SessionResult result) {
                           if (result) session = std::move(result).value();
                         });
    for (int index = 0; session && index < 5; ++index) {
      (void)session->encodeFrame(*screen.frame(index), MediaTime::fromNanoseconds(33'333'333ns * index),
                                 MediaTime::fromNanoseconds(33'333'333ns), false,
                                 static_cast<std::uint64_t>(index + 1));
    }
    return session;
  };
  // The first session's frees raise glibc's thresholds, as in a running app,
  // so the later sessions' frames come from the heap.
  auto warmUp = encodeSession();
  ASSERT_TRUE(warmUp);
  warmUp->invalidate([] {});
  auto previous = encodeSession();
  ASSERT_TRUE(previous);
  // The baseline is taken with the warm-up session closed and one session open, which is also the
  // state at the end of each restart below.
  const long withOne = anonymousKiB();
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    auto next = encodeSession();
    ASSERT_TRUE(next);
    // The next session has already encoded its frames when the old one closes. Closing first would
    // free the old frames before the new ones are allocated and lose the layout under test.
    previous->invalidate([] {});
    previous = std::move(next);
    const long after = anonymousKiB();
    // Each round is compared with the first baseline, so a small loss per restart adds up and
    // shows. The slack is 4 MiB; a plain 4:2:0 picture of 1280x720 takes 1,382,400 bytes, so it is
    // about three pictures.
    EXPECT_LT(after, withOne + 4096) << "anonymous memory " << withOne << " KiB with one session open, " << after
                                     << " KiB with the next one open and the last closed";
  }
  previous->invalidate([] {});
}

// x264 starts its slice threads on the engine's thread, which asks for
// short scheduler slices: they inherit them, so on a loaded machine the
// slices of a frame get their CPUs sooner.
TEST(X264Encoder, SessionThreadsTakeShortSchedulerSlices) {
  if (!testing::kernelTakesThreadSlices()) GTEST_SKIP() << "this kernel gives every thread its default slice";
  // Threads that already have the short slice are counted first, so that only the gain is credited
  // to the session.
  const std::size_t before = testing::threadsWithSchedulerSlice(platform::kShortSchedulerSlice);
  std::unique_ptr<H264CompressionSession> session;
  std::thread engine([&session] {
    platform::makeX264EncoderBackend()->makeSession(
        *H264EncoderConfiguration::make(1920, 1080, 8'000'000, 60), true, [](H264SessionOutput) {},
        [&session](H264EncoderBackend::SessionResult result) {
          if (result) session = std::move(result).value();
        });
  });
  // The join makes the session visible to this thread and ends the engine thread, so what is
  // counted below are threads that outlive the one that started them. More than the slice threads
  // may have inherited the setting, hence "at least".
  engine.join();
  ASSERT_TRUE(session);
  EXPECT_GE(testing::threadsWithSchedulerSlice(platform::kShortSchedulerSlice),
            before + static_cast<std::size_t>(platform::x264SliceThreadCount(1080)));
  session->invalidate([] {});
}

}  // namespace
}  // namespace tandrel::capture
