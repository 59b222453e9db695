#include <utility>

#include "app/companion_app_model.h"
#include "base/queue_check.h"

namespace tandrel::app {

bool CompanionAppModel::refuseWhileRemoteControlsCapture() {
  if (*streamLeaseIdle_) return false;
  setLastError(std::string(kRemoteSessionControlsCaptureText));
  return true;
}

void CompanionAppModel::startTestStream(std::function<void()> done) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (refuseWhileRemoteControlsCapture()) {
    if (done) done();
    return;
  }
  // A grant only a relaunched process could use does not capture here.
  if (permissions_->snapshot()->screenRecording != CompanionPermissionState::granted) {
    setLastError(std::string(kAllowScreenRecordingFirstText));
    if (done) done();
    return;
  }
  const CompanionConfiguration configuration = configurationStore_->current();
  // The pipeline's start cancels a pending recovery and forgets what it
  // would resume before it starts, so a later wake cannot bring back an
  // earlier capture. No display id: the first display; no size limit.
  runtime::ScreenCaptureStartRequest request;
  request.framesPerSecond = configuration.preferredFramesPerSecond;
  request.bitrate = configuration.videoBitrate;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  capture_->start(request, [weak, done = std::move(done)](std::optional<runtime::ScreenCaptureFailure> failure) {
    if (auto self = weak.lock()) {
      self->setLastError(failure ? std::optional(failure->description) : std::nullopt);
    }
    if (done) done();
  });
}

void CompanionAppModel::stopTestStream(std::function<void()> done) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (refuseWhileRemoteControlsCapture()) {
    if (done) done();
    return;
  }
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  capture_->stop([weak, done = std::move(done)] {
    if (auto self = weak.lock()) self->setLastError(std::nullopt);
    if (done) done();
  });
}

}  // namespace tandrel::app
