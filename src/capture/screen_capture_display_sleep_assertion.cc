/*
 * Guards a single optional assertion ID with a mutex, filled by acquire() and emptied by
 * release(). Both callbacks run with that mutex held, so neither may call back into this object.
 */
#include "capture/screen_capture_display_sleep_assertion.h"

namespace tandrel::capture {

ScreenCaptureDisplaySleepAssertion::ScreenCaptureDisplaySleepAssertion(Create createAssertion,
                                                                       Release releaseAssertion)
    : createAssertion_(std::move(createAssertion)), releaseAssertion_(std::move(releaseAssertion)) {}

ScreenCaptureDisplaySleepAssertion::~ScreenCaptureDisplaySleepAssertion() { release(); }

bool ScreenCaptureDisplaySleepAssertion::acquire() {
  std::lock_guard guard(mutex_);
  // A failed creation leaves the ID empty, so the next acquire() tries again.
  if (!assertionID_) assertionID_ = createAssertion_();
  return assertionID_.has_value();
}

void ScreenCaptureDisplaySleepAssertion::release() {
  std::lock_guard guard(mutex_);
  // Makes a repeated release, including the destructor's, do nothing.
  if (!assertionID_) return;
  const std::uint32_t held = *assertionID_;
  assertionID_.reset();
  releaseAssertion_(held);
}

}  // namespace tandrel::capture
