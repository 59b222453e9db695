/*
 * Plays the capture pipeline for the runtime under test, keeping a published state that moves
 * through idle, preparing, capturing and failed as calls arrive. A request is first recorded, then
 * either completed from scripted results or queued until the test releases it, oldest first.
 * Immediate and released starts end in the same step, which sets the final state before the
 * completion runs. Frames and failures travel the other way, from the test into the handlers the
 * runtime installed.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "capture/display_source.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::testing {

// Records what the runtime asks of the capture pipeline. Starts, stops and
// display listings complete at once unless held; starts and
// reconfigurations with the scripted result. Main executor only, except the frame handler,
// key-frame requests and applied input, which any thread may use.
class FakeScreenCapturePipeline final : public runtime::ScreenCapturePipeline {
 public:
  using Failure = runtime::ScreenCaptureFailure;

  // ScreenCapturePipeline interface.
  void start(runtime::ScreenCaptureStartRequest request, ResultCompletion completion) override {
    // Recorded before anything completes, because finishStart() reads the wanted display from the
    // last entry of `starts_`.
    starts_.push_back(request);
    // Observers see the preparing state even when the start completes at once. A held start stays
    // in it until the test releases it or another call changes the state.
    state_ = runtime::ScreenCapturePipelinePreparing{};
    if (holdStarts_) {
      heldStarts_.push_back(std::move(completion));
      return;
    }
    finishStart(std::move(completion), startResult_);
  }
  void stop(Completion completion) override {
    ++stopCount_;
    // The state turns idle as soon as the stop is asked for, even if its completion is held; only
    // the completion is delayed.
    state_ = runtime::ScreenCapturePipelineIdle{};
    if (holdStops_) {
      heldStops_.push_back(std::move(completion));
      return;
    }
    if (completion) completion();
  }
  void reconfigureInPlace(runtime::ScreenCaptureReconfiguration configuration,
                          ResultCompletion completion) override {
    // The configuration is recorded whatever the scripted result is, and the published state does
    // not change, even on failure.
    reconfigurations_.push_back(configuration);
    if (completion) completion(reconfigureResult_);
  }
  void availableDisplays(DisplaysCompletion completion) override {
    ++displayListings_;
    if (holdDisplayListings_) {
      heldDisplayListings_.push_back(std::move(completion));
      return;
    }
    listDisplays(std::move(completion));
  }
  // Picks the answer by precedence: an installed display source wins over a scripted failure, and
  // that wins over the scripted list. Both the immediate and the held path end here, so they
  // answer by the same rules.
  void listDisplays(DisplaysCompletion completion) {
    if (displaySource_) {
      auto listed = displaySource_->displays();
      if (listed) {
        completion(std::move(*listed));
      } else {
        // The source's own error becomes a Failure, so the caller gets it through the same
        // completion as a scripted one.
        completion(Failure{listed.error()});
      }
    } else if (displaysFailure_) {
      completion(*displaysFailure_);
    } else {
      completion(displays_);
    }
  }
  void recordAppliedInput(const protocol::CompanionRequestID& requestID, std::chrono::nanoseconds appliedAt) override {
    std::lock_guard lock(mutex_);
    // Both lists grow under one lock, so the same index in each refers to the same input.
    appliedInputs_.push_back(requestID);
    appliedInputTimes_.push_back(appliedAt);
  }
  const base::Published<runtime::ScreenCapturePipelineState>& state() const override { return state_; }
  void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) override {
    excludedWindowIDAssignments_.push_back(std::move(windowIDs));
  }
  void requestKeyFrame() override {
    std::lock_guard lock(mutex_);
    ++keyFrameRequests_;
  }
  std::int64_t replacedPendingFrameCount() const override {
    std::lock_guard lock(mutex_);
    return replacedPendingFrameCount_;
  }
  void setFailureHandler(FailureHandler handler) override { failureHandler_ = std::move(handler); }
  void setEncodedFrameHandler(EncodedFrameHandler handler) override {
    std::lock_guard lock(mutex_);
    frameHandler_ = std::move(handler);
  }

  // Scripting.
  void setDisplays(std::vector<runtime::CaptureDisplayDescriptor> displays) { displays_ = std::move(displays); }
  void setDisplaysFailure(std::optional<Failure> failure) { displaysFailure_ = std::move(failure); }
  void setStartResult(std::optional<Failure> failure) { startResult_ = std::move(failure); }
  void setReconfigureResult(std::optional<Failure> failure) { reconfigureResult_ = std::move(failure); }
  void holdStarts(bool hold) { holdStarts_ = hold; }
  void holdStops(bool hold) { holdStops_ = hold; }
  // Completes the oldest held stop; false when none is held.
  bool completeHeldStop() {
    if (heldStops_.empty()) return false;
    // Taken out of the queue before it runs, so a completion that asks for another stop can add to
    // the queue without disturbing this one.
    auto completion = std::move(heldStops_.front());
    heldStops_.pop_front();
    if (completion) completion();
    return true;
  }
  void holdDisplayListings(bool hold) { holdDisplayListings_ = hold; }
  // Answers the oldest held listing with the displays now; false when none.
  bool completeHeldDisplayListing() {
    if (heldDisplayListings_.empty()) return false;
    auto completion = std::move(heldDisplayListings_.front());
    heldDisplayListings_.pop_front();
    // The answer is worked out now, not when the listing was asked for, so displays changed while
    // it was held show up in it.
    listDisplays(std::move(completion));
    return true;
  }
  // Lists the displays of `source` instead of the scripted ones.
  void listDisplaysOf(std::shared_ptr<capture::DisplaySource> source) { displaySource_ = std::move(source); }
  // Completes the oldest held start; false when none is held.
  bool completeHeldStart(std::optional<Failure> failure = std::nullopt) {
    // The outcome of a held start is the argument given here; the result scripted with
    // setStartResult() applies only to starts that were not held.
    if (heldStarts_.empty()) return false;
    auto completion = std::move(heldStarts_.front());
    heldStarts_.pop_front();
    finishStart(std::move(completion), std::move(failure));
    return true;
  }
  void setReplacedPendingFrameCount(std::int64_t count) {
    std::lock_guard lock(mutex_);
    replacedPendingFrameCount_ = count;
  }
  // Reports a capture failure as the pipeline would, on the caller's thread.
  void fail(const std::string& text) {
    // Published before the handler is called, so a handler that reads the state already finds the
    // failure.
    state_ = runtime::ScreenCapturePipelineFailed{text};
    if (failureHandler_) failureHandler_(text);
  }
  // Hands a frame to the installed handler, or completes it at once.
  void deliver(capture::H264EncodedFrame frame, Completion completion) {
    // The handler is copied under the lock and called after its release. The mutex is not
    // recursive, so a handler that called requestKeyFrame() from inside would otherwise lock it
    // twice on one thread.
    EncodedFrameHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = frameHandler_;
    }
    if (handler) {
      handler(std::move(frame), std::move(completion));
    } else if (completion) {
      // With no handler to take the frame, the completion still runs, so a caller waiting for the
      // frame to be finished is not left hanging.
      completion();
    }
  }

  // What was asked.
  int stopCount() const { return stopCount_; }
  int displayListings() const { return displayListings_; }
  const std::vector<runtime::ScreenCaptureStartRequest>& starts() const { return starts_; }
  const std::vector<runtime::ScreenCaptureReconfiguration>& reconfigurations() const { return reconfigurations_; }
  std::size_t heldStartCount() const { return heldStarts_.size(); }
  int keyFrameRequests() const {
    std::lock_guard lock(mutex_);
    return keyFrameRequests_;
  }
  std::vector<protocol::CompanionRequestID> appliedInputs() const {
    std::lock_guard lock(mutex_);
    return appliedInputs_;
  }
  std::vector<std::chrono::nanoseconds> appliedInputTimes() const {
    std::lock_guard lock(mutex_);
    return appliedInputTimes_;
  }
  bool hasFailureHandler() const { return static_cast<bool>(failureHandler_); }
  const std::vector<std::set<std::uint32_t>>& excludedWindowIDAssignments() const {
    return excludedWindowIDAssignments_;
  }

 private:
  // Last step of every start: settles the state, then reports the result. An empty `failure` means
  // success.
  void finishStart(ResultCompletion completion, std::optional<Failure> failure) {
    if (failure) {
      state_ = runtime::ScreenCapturePipelineFailed{failure->description};
    } else {
      runtime::CaptureDisplayDescriptor display;
      const auto& request = starts_.back();
      // The first display is the default and a matching id replaces it. With displays 1 and 2, a
      // request for 2 captures 2, while a request for 7 or for no particular display captures 1.
      // With no displays scripted, the descriptor stays default-constructed and the start still
      // succeeds.
      if (!displays_.empty()) display = displays_.front();
      for (const auto& candidate : displays_) {
        if (request.displayID && candidate.id == *request.displayID) display = candidate;
      }
      state_ = runtime::ScreenCapturePipelineCapturing{display};
    }
    if (completion) completion(std::move(failure));
  }

  // Guards the frame handler, the key-frame and replaced-frame counts and the two applied-input
  // lists. The other fields are used without it and rely on staying on the main executor.
  mutable std::mutex mutex_;
  base::Published<runtime::ScreenCapturePipelineState> state_{runtime::ScreenCapturePipelineIdle{}};
  std::vector<runtime::CaptureDisplayDescriptor> displays_;
  std::optional<Failure> displaysFailure_;
  std::optional<Failure> startResult_;
  std::optional<Failure> reconfigureResult_;
  bool holdStarts_ = false;
  std::deque<ResultCompletion> heldStarts_;
  bool holdStops_ = false;
  std::deque<Completion> heldStops_;
  bool holdDisplayListings_ = false;
  std::deque<DisplaysCompletion> heldDisplayListings_;
  std::shared_ptr<capture::DisplaySource> displaySource_;
  std::vector<runtime::ScreenCaptureStartRequest> starts_;
  std::vector<runtime::ScreenCaptureReconfiguration> reconfigurations_;
  int stopCount_ = 0;
  int displayListings_ = 0;
  int keyFrameRequests_ = 0;
  std::int64_t replacedPendingFrameCount_ = 0;
  std::vector<protocol::CompanionRequestID> appliedInputs_;
  std::vector<std::chrono::nanoseconds> appliedInputTimes_;  // when each was posted
  FailureHandler failureHandler_;
  EncodedFrameHandler frameHandler_;
  std::vector<std::set<std::uint32_t>> excludedWindowIDAssignments_;
};

}  // namespace tandrel::testing
