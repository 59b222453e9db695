/*
 * Builds a sample in the stream's configured size, with the caller's time and status, and passes
 * it to emit.
 */
#include "fakes/capture/fake_screen_capture_source.h"

namespace tandrel::testing {

void FakeScreenCaptureSource::Stream::emitFrame(std::int64_t nanoseconds, std::optional<std::int64_t> status) {
  capture::CaptureSample sample;
  sample.frameStatus = status;
  sample.image = capture::PixelBuffer::allocate(capture::PixelFormat::nv12, static_cast<int>(configuration.width),
                                                static_cast<int>(configuration.height));
  sample.presentationTime = capture::MediaTime::fromNanoseconds(std::chrono::nanoseconds(nanoseconds));
  // Integer division gives 33,333,333 ns, a thirtieth of a second rounded down, whatever the
  // spacing of the times passed in.
  sample.duration = capture::MediaTime::fromNanoseconds(std::chrono::nanoseconds(1'000'000'000 / 30));
  emit(std::move(sample));
}

}  // namespace tandrel::testing
