// Output, delivery, stall supervision and the retired-engine watch of
// H264Encoder.

#include <chrono>
#include <string>

#include "base/frame_trace.h"
#include "capture/h264_delivery_completion.h"
#include "capture/h264_encoder.h"
#include "capture/h264_output_copy.h"

namespace tandrel::capture {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kStallTimeout{2};
constexpr seconds kStallWindow{60};
// Six replacements may fall within one window; a seventh stall inside it stops video.
constexpr std::size_t kMaximumReplacements = 6;
constexpr seconds kRetiredEngineCheck{4};

}  // namespace

// ---- Session output ----

void H264Encoder::handleOutput(H264EncoderEngine& engine, H264SessionOutput output) {
  const std::uint64_t token = output.sourceFrameToken;
  // Zero means the output refers to no submitted frame, so there is no context to look up or
  // finish.
  if (token == 0) return;
  std::optional<FrameContext> context;
  {
    std::lock_guard guard(mutex_);
    // The session no longer holds this frame, even when it is retired.
    clearOutstandingToken(engine, token);
    context = takeInFlightContext(token, engine.generation());
  }
  // Without a context for this token and generation there is no frame to finish, so the output
  // goes no further.
  if (!context) return;

  const bool dropped = (output.infoFlags & kH264InfoFrameDropped) != 0;
  // The status is checked before the dropped flag, so an output that has both an error and the
  // flag is reported as a failure, not as a drop.
  if (output.status != 0) {
    reportFailure(H264EncoderError::frameEncodingFailed(output.status), context->generation);
    return;
  }
  if (!output.sample || dropped) {
    finishDropped(context->generation, token, context->forcedKeyFrame);
    return;
  }
  base::FrameTrace::mark(output.sample->presentationTime.value, base::FrameStep::encoded);
  H264OutputCopy copy = copyOutput(*output.sample, context->appliedInputRequestID);
  if (auto* frame = std::get_if<H264EncodedFrame>(&copy.result)) {
    beginDelivery(std::move(*frame), engine, *context);
  } else if (auto* failed = std::get_if<H264OutputCopy::Failed>(&copy.result)) {
    reportFailure(H264EncoderError::frameEncodingFailed(failed->status), context->generation);
  } else {
    finishDropped(context->generation, token, context->forcedKeyFrame);
  }
}

// Hands a frame on only while its token is still the one being encoded in the current generation.
// Moving the phase to delivering under the lock also disarms the stall timer for that token: when
// it fires, decideStall no longer finds the encoding phase and does nothing.
void H264Encoder::beginDelivery(H264EncodedFrame frame, H264EncoderEngine& engine,
                                const FrameContext& context) {
  FrameHandler handler;
  {
    std::lock_guard guard(mutex_);
    if (context.generation != generation_ || phase_ != Phase::encoding(context.token)) return;
    phase_ = Phase::delivering(context.token);
    // An engine counts as flowing from its second delivered frame, and counts once: the step from
    // 1 to 2 matches, while 3 and later do not. checkRetiredEngine compares this total to see
    // whether video has moved on.
    if (++engine.outputCount == 2) ++flowingEngineCount_;
    handler = frameHandler_;
  }
  // The encoder is held weakly, so a consumer that keeps the completion for a long time does not
  // keep the encoder alive.
  auto completion = std::make_shared<H264DeliveryCompletion>(
      [weakSelf = weak_from_this(), token = context.token, generation = context.generation] {
        if (std::shared_ptr<H264Encoder> self = weakSelf.lock()) {
          self->completeDelivery(token, generation);
        }
      });
  // The handler runs on the delivery queue with the lock released, so a slow consumer does not
  // block the session's output thread, and the handler may call back into the encoder.
  deliveryQueue_.post([handler = std::move(handler), frame = std::move(frame),
                       completion = std::move(completion)]() mutable {
    if (!handler) {
      completion->finish();
      return;
    }
    handler(std::move(frame), [completion] { completion->finish(); });
  });
}

void H264Encoder::completeDelivery(std::uint64_t token, std::uint64_t generation) {
  std::optional<Submission> next;
  {
    std::lock_guard guard(mutex_);
    next = finishFrame(generation, Delivered{}, token);
  }
  // The next submission is picked under the lock but encoded after it is released.
  if (next) encode(std::move(*next));
}

// ---- Stall supervision ----

void H264Encoder::armStallTimer(std::uint64_t token, std::uint64_t generation) {
  // Nothing here cancels the timer. It carries its token and generation instead, and a timer that
  // fires after the frame has moved on is ignored by decideStall.
  supervisionQueue_.postAfter(kStallTimeout, [weakSelf = weak_from_this(), token, generation] {
    if (std::shared_ptr<H264Encoder> self = weakSelf.lock()) {
      self->handleStallTimer(token, generation);
    }
  });
}

// Called with the lock held. It updates the state and returns what to do, so that logging, posting
// and calling the failure handler happen after the caller has released the lock. An empty decision
// means the timer was out of date.
H264Encoder::StallDecision H264Encoder::decideStall(std::uint64_t generation,
                                                    std::uint64_t token) {
  if (generation != generation_ || phase_ != Phase::encoding(token) || !configuration_) {
    return std::monostate{};
  }
  const auto now = static_cast<std::uint64_t>(clock_.uptimeNow().count());
  const auto window = static_cast<std::uint64_t>(nanoseconds(kStallWindow).count());
  // A replacement exactly 60 s old still counts.
  std::erase_if(stallRecoveries_, [&](std::uint64_t time) { return now - time > window; });
  // Comes before the limit check because the stalled engine is given up in both outcomes, whether
  // video stops or a replacement starts.
  retireEngines(true);
  if (stallRecoveries_.size() >= kMaximumReplacements) {
    stopAfterStalls();
    return StopLoop{failureHandler_};
  }
  stallRecoveries_.push_back(now);
  // A new session has no earlier frames to refer to, so the stream has to resume with a key frame.
  keyFrameRequestState_.isPending = true;
  startingEngine_ = makeEngine();
  // The phase becomes encoding under a fresh token although no session exists yet. The stall timer
  // armed for that token thus covers the creation too: if it takes over 2 s, the same check sees
  // another stall.
  const std::uint64_t replacementToken = issueToken();
  phase_ = Phase::encoding(replacementToken);
  return Replace{startingEngine_, *configuration_, replacementToken, stallRecoveries_.size()};
}

void H264Encoder::handleStallTimer(std::uint64_t token, std::uint64_t generation) {
  StallDecision decision;
  {
    std::lock_guard guard(mutex_);
    decision = decideStall(generation, token);
  }
  if (auto* stop = std::get_if<StopLoop>(&decision)) {
    logger_.error("Encoder stalled again after " + std::to_string(kMaximumReplacements) +
                  " replacements within " + std::to_string(kStallWindow.count()) +
                  " s; stopping video");
    notifyFailure(std::move(stop->failureHandler), H264EncoderError::encoderStalled());
    return;
  }
  auto* replace = std::get_if<Replace>(&decision);
  if (!replace) return;
  logger_.error("Encoder returned no frame for " + std::to_string(kStallTimeout.count()) +
                " s; abandoning it, replacement " + std::to_string(replace->recovery) +
                " of at most " + std::to_string(kMaximumReplacements) + " within " +
                std::to_string(kStallWindow.count()) + " s");
  // A replacement that takes longer than the stall timeout is the next stall.
  armStallTimer(replace->token, replace->engine->generation());
  std::shared_ptr<H264EncoderEngine> engine = replace->engine;
  engine->queue().post([weakSelf = weak_from_this(), engine,
                        configuration = replace->configuration] {
    // No earlier teardown is passed, so creation starts at once instead of waiting up to 1 s for a
    // session that has already stopped responding.
    engine->createSession(configuration, nullptr,
                          [weakSelf, engine](H264EncoderEngine::CreationOutcome outcome) {
                            if (std::shared_ptr<H264Encoder> self = weakSelf.lock()) {
                              self->finishReplacement(engine, std::move(outcome));
                            } else {
                              // With the encoder gone nobody else would end the session just
                              // created, so the engine is torn down here.
                              engine->tearDown();
                            }
                          });
  });
}

void H264Encoder::finishReplacement(const std::shared_ptr<H264EncoderEngine>& engine,
                                    H264EncoderEngine::CreationOutcome outcome) {
  if (outcome) {
    if (activateStartedEngine(engine, *outcome) == Activation::accepted) {
      logger_.notice("Encoder replaced after a stall; video resumes with a key frame");
    } else {
      discardLateSession(engine);
    }
    return;
  }
  FailureHandler handler;
  {
    std::lock_guard guard(mutex_);
    // A failure counts only for the engine still being started. If a later stall or a new
    // configuration has taken its place, the late error is ignored.
    if (engine->generation() != generation_ || startingEngine_ != engine || !configuration_) {
      return;
    }
    // A failed creation stops video at once, even when fewer than six replacements have been used.
    retireEngines(true);
    stopAfterStalls();
    handler = failureHandler_;
  }
  logger_.error("Encoder replacement failed: " + outcome.error().errorDescription() +
                "; stopping video");
  notifyFailure(std::move(handler), outcome.error());
}

// ---- Retired engines ----

void H264Encoder::retireEngine(const std::shared_ptr<H264EncoderEngine>& engine,
                               const std::shared_ptr<H264TeardownGroup>& teardown) {
  // The watch owns the hold and the teardown notice refers to it weakly. The engine is therefore
  // released by whichever comes first: the end of its teardown or the end of the watch.
  auto hold = std::make_shared<RetiredEngineHold>();
  hold->engine = engine;
  // Let go on the engine's own queue, which may end there.
  teardown->notify(engine->sharedQueue(), [weakHold = std::weak_ptr(hold)] {
    if (std::shared_ptr<RetiredEngineHold> held = weakHold.lock()) {
      std::shared_ptr<H264EncoderEngine> released;  // ends outside the lock
      std::lock_guard guard(held->mutex);
      released.swap(held->engine);
    }
  });
  // The stream and the flowing count are recorded at retirement, so a later check can tell whether
  // anything has changed since.
  watchRetiredEngine({std::move(hold), teardown, captureStream_, flowingEngineCount_});
}

void H264Encoder::watchRetiredEngine(RetiredEngine retired) {
  supervisionQueue_.postAfter(kRetiredEngineCheck,
                              [weakSelf = weak_from_this(), retired = std::move(retired)] {
                                if (std::shared_ptr<H264Encoder> self = weakSelf.lock()) {
                                  self->checkRetiredEngine(retired);
                                }
                              });
}

void H264Encoder::checkRetiredEngine(const RetiredEngine& retired) {
  std::shared_ptr<H264EncoderEngine> engine;
  {
    std::lock_guard guard(retired.hold->mutex);
    // Copied under the hold's own lock, which is released before the encoder's lock is taken, so
    // the two are never nested here. The pointer is null once the teardown notice has run.
    engine = retired.hold->engine;
  }
  FailureHandler handler;
  {
    std::lock_guard guard(mutex_);
    // Any of these ends the watch: another capture stream, video already stopped, or an engine
    // whose teardown is done.
    if (captureStream_ != retired.stream || hasStoppedAfterStalls_ || !engine ||
        retired.teardown->isComplete()) {
      return;
    }
    // A frame held by a retired session keeps a capture surface; when nothing
    // has flowed since, capture is starving.
    if (!engine->outstandingToken || flowingEngineCount_ != retired.flowingEngines) {
      watchRetiredEngine(retired);
      return;
    }
    retireEngines(true);
    stopAfterStalls();
    handler = failureHandler_;
  }
  logger_.error("An encoder session retired " + std::to_string(kRetiredEngineCheck.count()) +
                " s ago still holds a frame inside x264, and no frame has come since: "
                "capture is out of surfaces; stopping video");
  // Called after the lock is released, with the handler copied while it was held.
  notifyFailure(std::move(handler), H264EncoderError::encoderStalled());
}

}  // namespace tandrel::capture
