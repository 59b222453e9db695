/*
 * Makes H.264 test data in two independent steps: one function drives the encoder over a synthetic
 * screen on a manually run scheduler, the other rewrites length-prefixed frames as a start-code
 * stream. The scheduler is run until idle after configuring, after each frame and after
 * invalidating, so that queued work is done before the next step depends on it.
 */
#include "support/x264_test_stream.h"

#include <mutex>
#include <optional>

#include "base/manual_executor.h"
#include "capture/h264_encoder.h"
#include "fakes/capture/synthetic_screen.h"
#include "platform/x264/x264_encoder_backend.h"

namespace tandrel::testing {

std::vector<capture::H264EncodedFrame> encodeX264TestStream(int width, int height, int count) {
  using capture::H264Encoder;
  constexpr std::int64_t kFramesPerSecond = 30;
  // Integer division drops the fraction: the spacing is 33,333,333 ns, so frame 3 is stamped
  // 99,999,999 ns.
  const auto spacing = std::chrono::nanoseconds(1'000'000'000 / kFramesPerSecond);
  // x264 answers inside the encode call, so virtual time is enough.
  base::ManualScheduler scheduler;
  auto encoder = H264Encoder::create({
      .backend = platform::makeX264EncoderBackend(),
      .deliveryQueue = scheduler.makeExecutor(),
      .supervisionQueue = scheduler.makeExecutor(),
      .makeEngineQueue =
          [&scheduler] {
            // The empty deleter means the shared pointer does not own the executor. The scheduler
            // is declared before the encoder and so is destroyed after it.
            return std::shared_ptr<base::Executor>(&scheduler.makeExecutor(), [](base::Executor*) {});
          },
      .clock = scheduler,
  });
  std::vector<capture::H264EncodedFrame> frames;
  {
    std::lock_guard guard(encoder->lock());
    encoder->setFrameHandler([&frames](capture::H264EncodedFrame frame, H264Encoder::Done done) {
      frames.push_back(std::move(frame));
      done();
    });
  }
  encoder->beginCaptureStream();
  auto configuration = capture::H264EncoderConfiguration::make(width, height, 2'000'000, kFramesPerSecond);
  if (!configuration) return {};
  std::optional<H264Encoder::ConfigureResult> configured;
  encoder->configure(*configuration, [&configured](H264Encoder::ConfigureResult result) { configured = result; });
  scheduler.runUntilIdle();
  // Still unset means that the callback did not run while the queues drained; that and a reported
  // error both give an empty result.
  if (!configured || !configured->hasValue()) return {};

  SyntheticScreen screen(width, height);
  for (int index = 0; index < count; ++index) {
    // Declared outside the guarded block so that the submission outlives the guard and encode runs
    // with the lock released.
    std::optional<H264Encoder::Submission> submission;
    {
      std::lock_guard guard(encoder->lock());
      auto submitted = encoder->submit({screen.frame(index), capture::MediaTime::fromNanoseconds(spacing * index),
                                        capture::MediaTime::fromNanoseconds(spacing), std::nullopt});
      // A submit that fails or yields no submission skips this frame, so the result can hold fewer
      // than `count` frames.
      if (submitted && *submitted) submission = std::move(**submitted);
    }
    if (submission) encoder->encode(std::move(*submission));
    scheduler.runUntilIdle();
  }
  encoder->invalidate();
  scheduler.runUntilIdle();
  return frames;
}

std::string annexB(const protocol::CompanionH264Format& format, const std::vector<protocol::CompanionH264Frame>& frames) {
  static const char kStartCode[] = {0, 0, 0, 1};
  const auto prefix = static_cast<std::size_t>(format.nalUnitHeaderLength);
  std::string out;
  for (const auto& set : format.parameterSets) {
    out.append(kStartCode, 4);
    out.append(base::asText(set));
  }
  for (const auto& frame : frames) {
    const base::Bytes& payload = frame.avccPayload;
    std::size_t offset = 0;
    while (offset < payload.size()) {
      // With a zero prefix the length would stay 0 and offset would not move, so the loop would
      // never end. A prefix cut short by the end of the payload is malformed too.
      if (prefix == 0 || offset + prefix > payload.size()) return {};
      std::size_t length = 0;
      // The length is big-endian: prefix bytes 00 00 01 02 give 258.
      for (std::size_t index = 0; index < prefix; ++index) length = (length << 8) | payload[offset + index];
      offset += prefix;
      // A NAL unit running past the payload discards everything gathered so far, parameter sets
      // included, so callers never get a partial stream.
      if (offset + length > payload.size()) return {};
      out.append(kStartCode, 4);
      out.append(base::asText(base::ByteView(payload).subspan(offset, length)));
      offset += length;
    }
  }
  return out;
}

}  // namespace tandrel::testing
