/*
 * Wires a real encoder to the fake backend, with its queues and clock all taken from one manual
 * scheduler, so nothing queued runs until the scheduler is driven. Frames, failures and unfinished
 * done callbacks land in the harness's public fields. configure and submit drive the scheduler
 * until idle before they return; startConfigure leaves that to the test.
 */
#include "fakes/capture/encoder_harness.h"

namespace tandrel::testing {

using capture::H264Encoder;

EncoderHarness::EncoderHarness()
    : delivery(scheduler.makeExecutor()), supervision(scheduler.makeExecutor()) {
  // Installed before the encoder is created, so lines logged during creation are captured as well.
  previousSink = base::setLogSink(log);
  encoder = H264Encoder::create({
      .backend = backend,
      .deliveryQueue = delivery,
      .supervisionQueue = supervision,
      .makeEngineQueue =
          [this] {
            // Owned by the scheduler, which outlives every engine here.
            return std::shared_ptr<base::Executor>(&scheduler.makeExecutor(),
                                                   [](base::Executor*) {});
          },
      .clock = scheduler,
  });
  {
    // The handlers are set under the encoder's own lock; the inner scope releases it before
    // beginCaptureStream.
    std::lock_guard guard(encoder->lock());
    encoder->setFrameHandler([this](capture::H264EncodedFrame frame, H264Encoder::Done done) {
    frames.push_back(std::move(frame));
    if (callsDone) {
      done();
    } else {
      // Keeps the frame unfinished from the encoder's view until the test calls the stored
      // callback.
      heldDones.push_back(std::move(done));
    }
  });
    encoder->setFailureHandler(
        [this](capture::H264EncoderError error) { failures.push_back(error); });
  }
  encoder->beginCaptureStream();
}

// Held callbacks go first, then the encoder, whose handlers point into this object. The log sink
// is restored last, so lines written during teardown are still captured.
EncoderHarness::~EncoderHarness() {
  heldDones.clear();
  encoder.reset();
  base::setLogSink(previousSink);
}

// The callback writes through the reference, so result must stay alive until the outcome has come.
void EncoderHarness::startConfigure(std::optional<H264Encoder::ConfigureResult>& result,
                                    std::int64_t width) {
  auto configuration = capture::H264EncoderConfiguration::make(width, 360, 2'000'000, 30);
  encoder->configure(*configuration,
                     [&result](H264Encoder::ConfigureResult outcome) { result = outcome; });
}

std::optional<H264Encoder::ConfigureResult> EncoderHarness::configure(std::int64_t width,
                                                                      std::int64_t height,
                                                                      std::int64_t fps) {
  std::optional<H264Encoder::ConfigureResult> result;
  auto configuration = capture::H264EncoderConfiguration::make(width, height, 2'000'000, fps);
  encoder->configure(*configuration,
                     [&result](H264Encoder::ConfigureResult outcome) { result = outcome; });
  scheduler.runUntilIdle();
  return result;
}

base::Expected<void, capture::H264EncoderError> EncoderHarness::submit(
    std::int64_t presentationTimeValue, std::optional<protocol::CompanionRequestID> requestID) {
  std::optional<H264Encoder::Submission> submission;
  {
    // The lock covers submit only and is released before encode.
    std::lock_guard guard(encoder->lock());
    auto submitted = encoder->submit({capture::PixelBuffer::allocate(capture::PixelFormat::nv12, 64, 64),
                                      capture::MediaTime{presentationTimeValue, 30,
                                                         capture::MediaTime::kValid, 0},
                                      capture::MediaTime{1, 30, capture::MediaTime::kValid, 0},
                                      requestID});
    if (!submitted) return base::unexpected(submitted.error());
    submission = std::move(*submitted);
  }
  // A submission can be absent without an error; then nothing is encoded and the call still
  // succeeds.
  if (submission) encoder->encode(std::move(*submission));
  scheduler.runUntilIdle();
  return {};
}

capture::H264EncoderStatistics EncoderHarness::statistics() {
  std::lock_guard guard(encoder->lock());
  return encoder->statisticsSnapshot();
}

bool EncoderHarness::keyFrameRequested() {
  std::lock_guard guard(encoder->lock());
  return encoder->keyFrameRequestState().isPending;
}

}  // namespace tandrel::testing
