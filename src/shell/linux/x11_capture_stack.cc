#include "shell/linux/x11_capture_stack.h"

#include <future>

#include "base/clock.h"
#include "platform/process/short_scheduler_slice.h"
#include "platform/x11/x11_display_source.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_capture/x11_screen_capture_source.h"
#include "platform/x264/x264_encoder_backend.h"

namespace tandrel::app {

base::Expected<std::unique_ptr<X11CaptureStack>, std::string> X11CaptureStack::create(
    const std::string& displayName, base::Executor& mainExecutor, std::shared_ptr<capture::H264EncoderBackend> backend,
    std::shared_ptr<capture::DisplaySource> displays) {
  if (!displays) {
    auto connection = platform::x11::XcbConnection::open(displayName);
    if (!connection) return base::unexpected(connection.error());
    displays = platform::x11::makeX11DisplaySource(*connection);
    if (!displays) return base::unexpected(std::string("the X server offers no RandR 1.5 monitors"));
  }
  auto stack = std::unique_ptr<X11CaptureStack>(new X11CaptureStack());
  // Encoded frames pass the delivery queue on their way to the device.
  stack->delivery_.post([] { platform::requestShortSchedulerSlice(); });
  stack->displays_ = std::move(displays);
  stack->encoder_ = capture::H264Encoder::create({
      .backend = backend ? std::move(backend) : platform::makeX264EncoderBackend(),
      .deliveryQueue = stack->delivery_,
      .supervisionQueue = stack->supervision_,
      .makeEngineQueue = [] { return std::make_shared<capture::DedicatedThreadExecutor>(); },
      .clock = base::SystemClock::shared(),
  });
  auto tracker = std::make_shared<capture::CompanionAppliedInputFrameTracker>(
      [] { return capture::MediaTime::fromNanoseconds(base::SystemClock::shared().uptimeNow()); });
  stack->pipeline_ = capture::ScreenCapturePipeline::create({
      .encoder = stack->encoder_,
      .appliedInputTracker = tracker,
      .source = platform::x11::makeX11ScreenCaptureSource(displayName, stack->displays_, stack->control_),
      .power = platform::x11::makeX11DisplayPower(displayName),
      .mainExecutor = mainExecutor,
      .utilityQueue = stack->utility_,
  });
  return stack;
}

X11CaptureStack::~X11CaptureStack() {
  pipeline_.reset();
  if (encoder_) encoder_->invalidate();
  // A start or stop that has just answered still holds its stream, and
  // through it the display source, until its task ends on the control
  // queue; the source's watcher must not outlive the stack, so the queue is
  // drained first. Bounded: a hung X request must not hold up an exit.
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  control_->post([drained] { drained->set_value(); });
  done.wait_for(kControlDrainLimit);
}

}  // namespace tandrel::app
