#include "support/x264_test_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/manual_executor.h"
#include "capture/h264_encoder.h"
#include "fakes/capture/synthetic_screen.h"
#include "platform/x264/x264_encoder_backend.h"

namespace tandrel::testing {

std::vector<capture::H264EncodedFrame> encodeX264TestStream(const X264TestStreamSpec& spec) {
  using capture::H264Encoder;
  // x264 answers inside the encode call, so virtual time is enough.
  base::ManualScheduler scheduler;
  auto encoder = H264Encoder::create({
      .backend = platform::makeX264EncoderBackend(),
      .deliveryQueue = scheduler.makeExecutor(),
      .supervisionQueue = scheduler.makeExecutor(),
      .makeEngineQueue =
          [&scheduler] {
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
  auto configuration =
      capture::H264EncoderConfiguration::make(spec.width, spec.height, spec.bitrate, spec.framesPerSecond);
  if (!configuration) {
    ADD_FAILURE() << "no encoder configuration for " << spec.width << "x" << spec.height;
    return {};
  }
  std::optional<H264Encoder::ConfigureResult> configured;
  encoder->configure(*configuration, [&configured](H264Encoder::ConfigureResult result) { configured = result; });
  scheduler.runUntilIdle();
  if (!configured || !configured->hasValue()) {
    ADD_FAILURE() << "the encoder was not configured";
    return {};
  }

  SyntheticScreen screen(spec.width, spec.height);
  for (int index = 0; index < spec.frameCount; ++index) {
    if (std::find(spec.keyFrameRequests.begin(), spec.keyFrameRequests.end(), index) != spec.keyFrameRequests.end()) {
      encoder->requestKeyFrame();
    }
    std::optional<H264Encoder::Submission> submission;
    {
      std::lock_guard guard(encoder->lock());
      auto submitted =
          encoder->submit({screen.frame(index), capture::MediaTime::fromNanoseconds(spec.spacing * index),
                           capture::MediaTime::fromNanoseconds(spec.spacing), std::nullopt});
      if (submitted && *submitted) submission = std::move(**submitted);
    }
    if (!submission) ADD_FAILURE() << "frame " << index << " had to wait";
    if (submission) encoder->encode(std::move(*submission));
    scheduler.runUntilIdle();
  }
  encoder->invalidate();
  scheduler.runUntilIdle();
  return frames;
}

std::vector<capture::H264EncodedFrame> encodeX264TestStream(int width, int height, int count) {
  constexpr std::int64_t kFramesPerSecond = 30;
  X264TestStreamSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bitrate = 2'000'000;
  spec.framesPerSecond = kFramesPerSecond;
  spec.frameCount = count;
  spec.spacing = std::chrono::nanoseconds(1'000'000'000 / kFramesPerSecond);
  return encodeX264TestStream(spec);
}

bool appendAnnexB(base::ByteView avcc, std::size_t lengthSize, std::string& out) {
  static const char kStartCode[] = {0, 0, 0, 1};
  std::size_t offset = 0;
  while (offset < avcc.size()) {
    if (lengthSize == 0 || offset + lengthSize > avcc.size()) return false;
    std::size_t length = 0;
    for (std::size_t index = 0; index < lengthSize; ++index) length = (length << 8) | avcc[offset + index];
    offset += lengthSize;
    if (offset + length > avcc.size()) return false;
    out.append(kStartCode, 4);
    out.append(base::asText(avcc.subspan(offset, length)));
    offset += length;
  }
  return true;
}

std::string annexB(const protocol::CompanionH264Format& format, const std::vector<protocol::CompanionH264Frame>& frames) {
  static const char kStartCode[] = {0, 0, 0, 1};
  std::string out;
  for (const auto& set : format.parameterSets) {
    out.append(kStartCode, 4);
    out.append(base::asText(set));
  }
  for (const auto& frame : frames) {
    if (!appendAnnexB(frame.avccPayload, static_cast<std::size_t>(format.nalUnitHeaderLength), out)) return {};
  }
  return out;
}

}  // namespace tandrel::testing
