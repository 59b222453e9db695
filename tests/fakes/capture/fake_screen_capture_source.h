/*
 * Lets a test decide what screen content is listed, whether a stream can be made and how start,
 * stop and update end. The source makes each stream and keeps it, and the stream reaches back into
 * the source for its scripted results and hold flags. Samples go from the test through the stream
 * to its output object. Source and streams take no lock, so their calls must not overlap across
 * threads, while the display power fake below counts under a mutex. A stream holds the source by
 * plain reference, so the source must outlive the stream's start, stop and update calls.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/display_power.h"
#include "capture/screen_capture_source.h"

namespace tandrel::testing {

// A scripted capture source. Completions run on the caller's thread at once
// unless held; streams deliver only what a test emits.
class FakeScreenCaptureSource final : public capture::ScreenCaptureSource {
 public:
  using Result = base::Expected<void, capture::CaptureSourceError>;

  // Must be owned by a shared_ptr, because emit() and reportStop() hand themselves to the output
  // through shared_from_this(), which throws otherwise. makeStream() takes care of this.
  class Stream final : public capture::ScreenCaptureStream, public std::enable_shared_from_this<Stream> {
   public:
    Stream(FakeScreenCaptureSource& source, capture::CaptureContentFilter filter,
           capture::ScreenCaptureStreamConfiguration configuration,
           std::shared_ptr<capture::ScreenCaptureStreamOutput> output)
        : filter(std::move(filter)), configuration(configuration), source_(source), output_(std::move(output)) {}

    // ScreenCaptureStream interface.
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;
    void updateConfiguration(capture::ScreenCaptureStreamConfiguration next, Completion completion) override;
    void requestSample() override { ++sampleRequests; }

    // Delivers a sample on the caller's thread, as the capture thread would.
    void emit(capture::CaptureSample sample) { output_->didOutputSample(shared_from_this(), std::move(sample)); }
    // A complete sample of the configured size at `nanoseconds`.
    void emitFrame(std::int64_t nanoseconds, std::optional<std::int64_t> status = capture::kCaptureFrameStatusComplete);
    // Tells the output only. `started` and `stopped` stay as they were, since they record calls
    // made on the stream.
    void reportStop(capture::CaptureSourceError error) { output_->didStop(shared_from_this(), std::move(error)); }

    capture::CaptureContentFilter filter;
    capture::ScreenCaptureStreamConfiguration configuration;
    bool started = false;
    bool stopped = false;
    int updates = 0;
    int sampleRequests = 0;
    // Filled while the source's holdStops is set. Held stops are kept per stream, whereas held
    // starts from all streams share one queue in the source.
    std::vector<Completion> heldStops;

   private:
    FakeScreenCaptureSource& source_;
    std::shared_ptr<capture::ScreenCaptureStreamOutput> output_;
  };

  // ScreenCaptureSource interface.
  void fetchShareableContent(ContentCompletion completion) override {
    // Counted before the hold check, so a held fetch counts too.
    ++fetchCount;
    if (holdFetches) {
      heldFetches.push_back(std::move(completion));
      return;
    }
    completion(nextContent());
  }
  base::Expected<std::shared_ptr<capture::ScreenCaptureStream>, capture::CaptureSourceError> makeStream(
      capture::CaptureContentFilter filter, capture::ScreenCaptureStreamConfiguration configuration,
      std::shared_ptr<capture::ScreenCaptureStreamOutput> output) override {
    // The failure is copied and stays set, so makeStream() keeps failing until the test clears it.
    // A refused stream is not added to `streams`.
    if (makeStreamFailure) return base::unexpected(*makeStreamFailure);
    auto stream = std::make_shared<Stream>(*this, std::move(filter), configuration, std::move(output));
    // Shared ownership here lets the test inspect a stream after the code under test has dropped
    // it.
    streams.push_back(stream);
    return std::shared_ptr<capture::ScreenCaptureStream>(stream);
  }

  // Uses up one scripted entry per call, then falls back to `content`. With two entries queued,
  // the third fetch and later ones get `content`.
  base::Expected<capture::ShareableContent, capture::CaptureSourceError> nextContent() {
    if (!scriptedContent.empty()) {
      auto next = scriptedContent.front();
      scriptedContent.pop_front();
      return next;
    }
    return content;
  }
  // Finishes the oldest held fetch; there must be one. The content is picked now, not when the
  // fetch was made, so changes made in between are seen.
  void finishHeldFetch() {
    auto completion = std::move(heldFetches.front());
    // Removed before it runs, so a completion that fetches again finds the queue already up to
    // date.
    heldFetches.pop_front();
    completion(nextContent());
  }
  // The newest stream; there must be one.
  const std::shared_ptr<Stream>& lastStream() const { return streams.back(); }

  // Scripting: results used in order, then `content` and success.
  capture::ShareableContent content;
  std::deque<base::Expected<capture::ShareableContent, capture::CaptureSourceError>> scriptedContent;
  std::optional<capture::CaptureSourceError> makeStreamFailure;
  std::deque<Result> startResults;
  std::deque<Result> stopResults;
  std::deque<Result> updateResults;
  bool holdFetches = false;
  bool holdStarts = false;
  bool holdStops = false;

  std::deque<ContentCompletion> heldFetches;
  std::deque<capture::ScreenCaptureStream::Completion> heldStarts;
  std::vector<std::shared_ptr<Stream>> streams;
  int fetchCount = 0;

 private:
  // An empty queue means success, so a test scripts only up to the last result it cares about.
  static Result take(std::deque<Result>& results) {
    if (results.empty()) return {};
    Result next = results.front();
    results.pop_front();
    return next;
  }
  friend class Stream;
};

// `started` records the call, not its outcome, so it is true even if the start is held or fails. A
// held start uses up no entry of startResults; whoever runs the completion supplies the result.
inline void FakeScreenCaptureSource::Stream::startCapture(Completion completion) {
  started = true;
  if (source_.holdStarts) {
    source_.heldStarts.push_back(std::move(completion));
    return;
  }
  completion(take(source_.startResults));
}

inline void FakeScreenCaptureSource::Stream::stopCapture(Completion completion) {
  stopped = true;
  if (source_.holdStops) {
    heldStops.push_back(std::move(completion));
    return;
  }
  completion(take(source_.stopResults));
}

inline void FakeScreenCaptureSource::Stream::updateConfiguration(capture::ScreenCaptureStreamConfiguration next,
                                                                 Completion completion) {
  ++updates;
  Result result = take(source_.updateResults);
  // A refused update leaves the old configuration in place, though `updates` has counted it.
  if (result) configuration = next;
  completion(result);
}

// Scripted power assertions and display sleep; counts what was asked.
class FakeDisplayPower final : public capture::DisplayPower {
 public:
  // A refusal raises `created` but not `held`. IDs follow `created`: the first is 41, and if that
  // request was refused the next one granted is 42.
  std::optional<std::uint32_t> createSleepAssertion() override {
    std::lock_guard guard(mutex);
    ++created;
    if (refuses) return std::nullopt;
    ++held;
    return 40 + static_cast<std::uint32_t>(created);
  }
  void releaseSleepAssertion(std::uint32_t) override {
    std::lock_guard guard(mutex);
    ++released;
    --held;
  }
  bool isDisplayAsleep(std::optional<std::uint32_t>) override {
    std::lock_guard guard(mutex);
    ++asleepChecks;
    return asleep;
  }
  // Zero means the caller has no assertion yet and gets 7. Any other ID is left as it is, so
  // repeated declarations keep one ID.
  void declareUserActivity(std::uint32_t& assertionID) override {
    std::lock_guard guard(mutex);
    ++activityDeclarations;
    if (assertionID == 0) assertionID = 7;
  }
  void releaseUserActivity(std::uint32_t) override {
    std::lock_guard guard(mutex);
    ++activityReleases;
  }

  // Public so that a test can lock it while reading the counters. It is not recursive: do not call
  // the methods above while holding it.
  std::mutex mutex;
  bool refuses = false;
  bool asleep = false;
  int created = 0;
  int held = 0;
  int released = 0;
  int asleepChecks = 0;
  int activityDeclarations = 0;
  int activityReleases = 0;
};

}  // namespace tandrel::testing
