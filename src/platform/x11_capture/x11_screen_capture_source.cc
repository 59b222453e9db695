/*
 * Gives screen capture its content list and its streams, and keeps the display lit meanwhile. The
 * source opens no connection itself: it posts the listing to the control queue and passes the
 * display name, monitor list and queue on to the streams it makes. The display power object does
 * hold a connection, opened lazily, shared by its calls under a mutex and replaced once it has
 * failed; which extensions it may use is settled at each opening.
 */
#include "platform/x11_capture/x11_screen_capture_source.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_capture/x11_capture_stream.h"

namespace tandrel::platform::x11 {
namespace {

using capture::CaptureSourceError;

constexpr base::Logger kLog("capture");

class X11ScreenCaptureSource final : public capture::ScreenCaptureSource {
 public:
  X11ScreenCaptureSource(std::string displayName, std::shared_ptr<capture::DisplaySource> displays,
                         std::shared_ptr<base::Executor> control)
      : displayName_(std::move(displayName)), displays_(std::move(displays)), control_(std::move(control)) {}

  void fetchShareableContent(ContentCompletion completion) override {
    // The task holds its own copies rather than `this`, so the source may be destroyed before the
    // queue gets to it. The completion runs on that queue, on failure too.
    control_->post([displays = displays_, completion = std::move(completion)] {
      if (!displays) return completion(base::unexpected(CaptureSourceError::userDeclined("No X display is available.")));
      auto listed = displays->displays();
      if (!listed) return completion(base::unexpected(CaptureSourceError::userDeclined(listed.error())));
      completion(capture::ShareableContent{std::move(listed).value(), {}});
    });
  }

  base::Expected<std::shared_ptr<capture::ScreenCaptureStream>, CaptureSourceError> makeStream(
      capture::CaptureContentFilter filter, capture::ScreenCaptureStreamConfiguration configuration,
      std::shared_ptr<capture::ScreenCaptureStreamOutput> output) override {
    // Refused on the caller's thread before any stream exists. NV12 has one chroma sample for 2x2
    // pixels, so a side of 1 halves to none; a rate of zero or less gives no frame period.
    if (configuration.width < 2 || configuration.height < 2 || configuration.framesPerSecond <= 0) {
      return base::unexpected(CaptureSourceError::failedToStart("The capture size or rate is not usable."));
    }
    return makeX11CaptureStream(displayName_, displays_, control_, std::move(filter), configuration,
                                std::move(output));
  }

 private:
  const std::string displayName_;
  const std::shared_ptr<capture::DisplaySource> displays_;
  const std::shared_ptr<base::Executor> control_;
};

class X11DisplayPower final : public capture::DisplayPower {
 public:
  explicit X11DisplayPower(std::string displayName) : displayName_(std::move(displayName)) {}

  // The id is 1 once the server accepted the suspension, 0 when there was nothing to hold and none
  // when the server answered with an error. The release does not look at it.
  std::optional<std::uint32_t> createSleepAssertion() override {
    std::lock_guard guard(mutex_);
    xcb_connection_t* c = connection();
    // Without a display or the extension there is nothing to hold: capture
    // goes on, and without a display it fails with the reason users need.
    if (c == nullptr || !hasScreensaver_) return 0;
    xcb_generic_error_t* error = xcb_request_check(c, xcb_screensaver_suspend_checked(c, 1));
    if (error != nullptr) {
      std::free(error);
      return std::nullopt;
    }
    return 1;
  }
  void releaseSleepAssertion(std::uint32_t) override {
    std::lock_guard guard(mutex_);
    if (xcb_connection_t* c = connection(); c != nullptr && hasScreensaver_) {
      // The server counts suspensions per client and ignores a resume when none is held, so a
      // release after an id of 0 changes nothing. The request stays in xcb's buffer until the
      // flush.
      xcb_screensaver_suspend(c, 0);
      xcb_flush(c);
    }
  }
  bool isDisplayAsleep(std::optional<std::uint32_t>) override {
    // DPMS is one state for the whole server.
    std::lock_guard guard(mutex_);
    xcb_connection_t* c = connection();
    if (c == nullptr || !hasDpms_) return false;
    xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr);
    // State 0 is DPMS switched off, when the power level means nothing: it reads as awake, while
    // state 1 at standby reads as asleep. No reply reads as awake too.
    const bool asleep = info != nullptr && info->state != 0 && info->power_level != XCB_DPMS_DPMS_MODE_ON;
    std::free(info);
    return asleep;
  }
  void declareUserActivity(std::uint32_t&) override {
    std::lock_guard guard(mutex_);
    xcb_connection_t* c = connection();
    if (c == nullptr) return;
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    if (hasDpms_) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
    xcb_flush(c);
  }
  void releaseUserActivity(std::uint32_t) override {}

 private:
  // Caller holds mutex_.
  xcb_connection_t* connection() {
    // A failed connection is dropped and reopened within the same call. Callers come here before
    // they test the extension flags, because the flags are set only when a connection opens.
    if (connection_ && connection_->hasFailed()) connection_.reset();
    if (!connection_) {
      auto opened = XcbConnection::open(displayName_);
      if (!opened) {
        // Later calls try the display again, but only the first failure is logged.
        if (!loggedFailure_) kLog.error("Display power: " + opened.error());
        loggedFailure_ = true;
        return nullptr;
      }
      connection_ = *opened;
      hasScreensaver_ = connection_->hasExtension("MIT-SCREEN-SAVER");
      hasDpms_ = connection_->hasExtension("DPMS");
      if (!hasScreensaver_) kLog.notice("MIT-SCREEN-SAVER is missing: the display is not kept awake while captured");
    }
    return connection_->get();
  }

  const std::string displayName_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<XcbConnection> connection_;
  bool hasScreensaver_ = false;
  bool hasDpms_ = false;
  bool loggedFailure_ = false;
};

}  // namespace

std::shared_ptr<capture::ScreenCaptureSource> makeX11ScreenCaptureSource(
    std::string displayName, std::shared_ptr<capture::DisplaySource> displays,
    std::shared_ptr<base::Executor> control) {
  return std::make_shared<X11ScreenCaptureSource>(std::move(displayName), std::move(displays), std::move(control));
}

std::shared_ptr<capture::DisplayPower> makeX11DisplayPower(std::string displayName) {
  return std::make_shared<X11DisplayPower>(std::move(displayName));
}

}  // namespace tandrel::platform::x11
