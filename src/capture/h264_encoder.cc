/*
 * Runs the encoder's session creation and its one-frame-at-a-time encoding. configure() retires
 * the old engines and starts a new one, whose creation outcome races a timer for the right to
 * answer the caller. submit() then claims the idle phase for a frame or parks it in the single
 * pending slot, encode() moves the work to the engine's queue, and the end of one frame takes the
 * parked one. Work outside the lock carries a generation and a token, and is ignored once these no
 * longer match the shared state.
 */
#include "capture/h264_encoder.h"

#include <algorithm>
#include <chrono>

#include "base/frame_trace.h"
#include "capture/wrapping_counter.h"

namespace tandrel::capture {
namespace {

// Counted from the moment configure() posts the creation, so time spent waiting in the engine's
// queue is included.
constexpr std::chrono::seconds kSessionCreationTimeout{5};

}  // namespace

// Holds the suspended configure() call; whoever takes the completion first,
// the creation or its timer, answers it.
class H264Encoder::CreationWait {
 public:
  explicit CreationWait(ConfigureCompletion completion) : completion_(std::move(completion)) {}

  // The first caller gets the completion and later ones an empty function, which tells them they
  // lost. The swap guarantees that emptiness, and the caller invokes the result after this mutex
  // is released.
  ConfigureCompletion take() {
    std::lock_guard guard(mutex_);
    ConfigureCompletion taken;
    taken.swap(completion_);
    return taken;
  }

 private:
  std::mutex mutex_;
  ConfigureCompletion completion_;  // guarded by mutex_
};

std::shared_ptr<H264Encoder> H264Encoder::create(Dependencies dependencies) {
  return std::shared_ptr<H264Encoder>(new H264Encoder(std::move(dependencies)));
}

H264Encoder::H264Encoder(Dependencies dependencies)
    : backend_(std::move(dependencies.backend)),
      deliveryQueue_(dependencies.deliveryQueue),
      supervisionQueue_(dependencies.supervisionQueue),
      makeEngineQueue_(std::move(dependencies.makeEngineQueue)),
      clock_(dependencies.clock) {}

H264Encoder::~H264Encoder() {
  // No lock is taken: once the last strong reference is gone, the weak references in queued
  // closures can no longer be locked.
  if (engine_) engine_->tearDown();
  if (startingEngine_) startingEngine_->tearDown();
}

H264EncoderStatistics H264Encoder::statisticsSnapshot() const {
  // Busy follows the phase alone. While configure() is still creating a session the phase is idle,
  // so a parked frame shows as pending without making the encoder busy.
  return {pendingFrame_.has_value(), peakPendingFrameCount_,   submittedFrameCount_,
          replacedPendingFrameCount_, completedDeliveryCount_, phase_ != Phase::idle()};
}

// ---- Locked helpers ----

std::shared_ptr<H264EncoderEngine> H264Encoder::makeEngine() {
  // The engine keeps the generation current at this moment, so retireEngines() has to advance it
  // beforehand; otherwise results from an old engine would pass for those of the new one.
  return std::make_shared<H264EncoderEngine>(generation_, weak_from_this(), makeEngineQueue_(),
                                             backend_);
}

std::uint64_t H264Encoder::issueToken() {
  nextFrameToken_ = nextWrappingCounter(nextFrameToken_);
  return nextFrameToken_;
}

// Advancing the generation first makes results still on their way from the old engines stale. The
// flag governs two things: whether the parked frame survives, and whether lastTeardown_, which the
// next configure() hands to its engine, is updated to these teardowns.
void H264Encoder::retireEngines(bool keepingPendingFrame) {
  generation_ = nextWrappingCounter(generation_);
  for (std::shared_ptr<H264EncoderEngine>* slot : {&engine_, &startingEngine_}) {
    if (!*slot) continue;
    std::shared_ptr<H264TeardownGroup> teardown = (*slot)->tearDown();
    retireEngine(*slot, teardown);
    if (!keepingPendingFrame) lastTeardown_ = teardown;
  }
  engine_.reset();
  startingEngine_.reset();
  isUsingLowLatencyRateControl_ = false;
  if (!keepingPendingFrame) pendingFrame_.reset();
  phase_ = Phase::idle();
  keyFrameRequestState_.isPending = false;
  inFlight_.reset();
}

// Clearing the configuration while setting the flag makes submit() swallow frames instead of
// returning an error. The engines and the generation are left untouched.
void H264Encoder::stopAfterStalls() {
  configuration_.reset();
  hasStoppedAfterStalls_ = true;
  pendingFrame_.reset();
  phase_ = Phase::idle();
  keyFrameRequestState_.isPending = false;
}

std::optional<H264Encoder::FrameContext> H264Encoder::takeInFlightContext(
    std::uint64_t token, std::uint64_t generation) {
  if (!inFlight_ || inFlight_->token != token || inFlight_->generation != generation) {
    return std::nullopt;
  }
  std::optional<FrameContext> context = std::move(inFlight_);
  // A moved-from optional still holds a value. Without the reset, a second call for the same token
  // would get a context again.
  inFlight_.reset();
  return context;
}

// Claims the encoding phase before the lock is released, so a submit() that comes before the
// caller reaches encode() parks its frame instead of starting a second one. A returned submission
// must be passed to encode(), or the phase stays claimed.
std::optional<H264Encoder::Submission> H264Encoder::takePendingFrame(std::uint64_t* tokenOut) {
  if (!engine_ || !pendingFrame_) return std::nullopt;
  const std::uint64_t token = issueToken();
  phase_ = Phase::encoding(token);
  engine_->outstandingToken = token;
  Submission submission{engine_, std::move(*pendingFrame_), token};
  pendingFrame_.reset();
  if (tokenOut) *tokenOut = token;
  return submission;
}

std::optional<H264Encoder::Submission> H264Encoder::finishFrame(std::uint64_t generation,
                                                                FrameOutcome outcome,
                                                                std::uint64_t token) {
  // A result counts only in the phase it belongs to: Delivered for token 7 needs delivering(7),
  // Dropped needs encoding(7). A duplicate finds the phase already moved on and changes nothing.
  if (generation != generation_) return std::nullopt;
  if (std::holds_alternative<Delivered>(outcome)) {
    if (phase_ != Phase::delivering(token)) return std::nullopt;
    ++completedDeliveryCount_;
  } else {
    if (phase_ != Phase::encoding(token)) return std::nullopt;
    // A forced key frame that was dropped forces the next frame instead.
    if (std::get<Dropped>(outcome).forcedKeyFrame) keyFrameRequestState_.isPending = true;
  }
  std::optional<Submission> next = takePendingFrame();
  if (!next) phase_ = Phase::idle();
  return next;
}

void H264Encoder::clearOutstandingToken(H264EncoderEngine& engine, std::uint64_t token) {
  // A newer frame may have set its own token by now, and that one must stay.
  if (engine.outstandingToken == token) engine.outstandingToken.reset();
}

// ---- Public operations ----

base::Expected<std::optional<H264Encoder::Submission>, H264EncoderError> H264Encoder::submit(
    PendingFrame frame) {
  if (!configuration_) {
    if (hasStoppedAfterStalls_) return std::optional<Submission>();
    return base::unexpected(H264EncoderError::sessionCreationFailed(kH264StatusNoSession));
  }
  ++submittedFrameCount_;
  // The phase is also idle while a session is being created, but engine_ is empty then; the frame
  // is parked and activateStartedEngine() starts it.
  if (phase_ == Phase::idle() && engine_) {
    const std::uint64_t token = issueToken();
    phase_ = Phase::encoding(token);
    engine_->outstandingToken = token;
    return std::optional<Submission>(Submission{engine_, std::move(frame), token});
  }
  // If A is encoding and B then C arrive, C takes B's place: three submitted, one replaced, and a
  // peak of 1, the most a single slot can reach.
  if (pendingFrame_) ++replacedPendingFrameCount_;
  pendingFrame_ = std::move(frame);
  peakPendingFrameCount_ = std::max<std::int64_t>(peakPendingFrameCount_, 1);
  return std::optional<Submission>();
}

void H264Encoder::configure(const H264EncoderConfiguration& configuration,
                            ConfigureCompletion completion) {
  std::shared_ptr<H264EncoderEngine> engine;
  std::shared_ptr<H264TeardownGroup> previousTeardown;
  {
    std::lock_guard guard(mutex_);
    if (!hasStoppedAfterStalls_) {
      // Must precede makeEngine(), which reads the new generation, and the reading of
      // lastTeardown_, which this call may update.
      retireEngines(false);
      configuration_ = configuration;
      peakPendingFrameCount_ = 0;
      submittedFrameCount_ = 0;
      replacedPendingFrameCount_ = 0;
      completedDeliveryCount_ = 0;
      startingEngine_ = makeEngine();
      engine = startingEngine_;
      previousTeardown = lastTeardown_;
    }
  }
  // Empty only after a stop for stalls. beginCaptureStream() has to lift that stop before a
  // configuration is accepted again.
  if (!engine) {
    completion(base::unexpected(H264EncoderError::encoderStalled()));
    return;
  }

  auto wait = std::make_shared<CreationWait>(std::move(completion));
  std::weak_ptr<H264Encoder> weakSelf = weak_from_this();
  // The closures own the engine, keeping it alive until creation reports, but hold the encoder
  // weakly so that a slow creation cannot prolong its life.
  engine->queue().post([weakSelf, wait, engine, configuration, previousTeardown] {
    engine->createSession(
        configuration, previousTeardown,
        [weakSelf, wait, engine](H264EncoderEngine::CreationOutcome outcome) {
          if (std::shared_ptr<H264Encoder> self = weakSelf.lock()) {
            self->finishSessionCreation(wait, engine, std::move(outcome));
            return;
          }
          // With the encoder gone, whoever takes the completion still answers the caller. If the
          // timer already did, a session created late only needs tearing down.
          if (ConfigureCompletion answer = wait->take()) {
            engine->tearDown();
            answer(base::unexpected(H264EncoderError::superseded()));
          } else if (outcome) {
            engine->tearDown();
          }
        });
  });
  // The timer holds the engine weakly: an engine stopped at once must not
  // keep its thread for the timeout.
  supervisionQueue_.postAfter(kSessionCreationTimeout, [weakSelf, wait,
                                                        weakEngine = std::weak_ptr(engine)] {
    std::shared_ptr<H264Encoder> self = weakSelf.lock();
    if (!self) {
      if (ConfigureCompletion answer = wait->take()) {
        answer(base::unexpected(H264EncoderError::superseded()));
      }
      return;
    }
    self->sessionCreationTimedOut(wait, weakEngine.lock());
  });
}

void H264Encoder::invalidate() {
  // A configure() still waiting is not answered here. Its creation outcome or timer does that
  // later, and a session that succeeds by then is reported as superseded.
  std::lock_guard guard(mutex_);
  retireEngines(false);
  configuration_.reset();
}

void H264Encoder::beginCaptureStream() {
  std::lock_guard guard(mutex_);
  ++captureStream_;  // wraps; only compared for equality
  stallRecoveries_.clear();
  hasStoppedAfterStalls_ = false;
}

void H264Encoder::requestKeyFrame() {
  std::function<void()> handler;
  {
    std::lock_guard guard(mutex_);
    if (!configuration_) return;
    // Requests made before the next frame begins encoding merge into one, since performEncode()
    // clears the flag. Retiring the engines clears it too.
    keyFrameRequestState_.isPending = true;
    handler = keyFrameRequestHandler_;
  }
  if (handler) handler();
}

// ---- Session creation ----

void H264Encoder::finishSessionCreation(const std::shared_ptr<CreationWait>& wait,
                                        const std::shared_ptr<H264EncoderEngine>& engine,
                                        H264EncoderEngine::CreationOutcome outcome) {
  ConfigureCompletion answer = wait->take();
  if (!answer) {
    // The timer answered first; a session that came anyway is not wanted.
    if (outcome) discardLateSession(engine);
    return;
  }
  if (!outcome) {
    // Done before answering, so that a completion which calls configure() again does not have its
    // new state wiped.
    forgetStartingEngine(engine);
    answer(base::unexpected(std::move(outcome).error()));
    return;
  }
  switch (activateStartedEngine(engine, *outcome)) {
    case Activation::accepted:
      answer({});
      return;
    case Activation::superseded:
      engine->tearDown();
      answer(base::unexpected(H264EncoderError::superseded()));
      return;
    case Activation::stoppedAfterStalls:
      engine->tearDown();
      answer(base::unexpected(H264EncoderError::encoderStalled()));
      return;
  }
}

void H264Encoder::sessionCreationTimedOut(const std::shared_ptr<CreationWait>& wait,
                                          const std::shared_ptr<H264EncoderEngine>& engine) {
  ConfigureCompletion answer = wait->take();
  if (!answer) return;
  // A starting engine is alive: the encoder holds it.
  if (engine && abandonStartingEngine(engine)) {
    logger_.error("x264 did not create the encoder within " +
                  std::to_string(kSessionCreationTimeout.count()) + " s; abandoning it");
    answer(base::unexpected(H264EncoderError::encoderStalled()));
  } else {
    answer(base::unexpected(H264EncoderError::superseded()));
  }
}

bool H264Encoder::abandonStartingEngine(const std::shared_ptr<H264EncoderEngine>& engine) {
  std::lock_guard guard(mutex_);
  if (engine->generation() != generation_ || startingEngine_ != engine) return false;
  // True is passed to leave lastTeardown_ alone, so the next configure() is not handed the
  // teardown of an engine that never answered. The parked frame is dropped separately below.
  retireEngines(true);
  configuration_.reset();
  pendingFrame_.reset();
  return true;
}

void H264Encoder::forgetStartingEngine(const std::shared_ptr<H264EncoderEngine>& engine) {
  std::lock_guard guard(mutex_);
  // A newer configure() may own the state by now, and a late error from an old engine must not
  // clear it.
  if (engine->generation() != generation_ || startingEngine_ != engine) return;
  startingEngine_.reset();
  configuration_.reset();
  pendingFrame_.reset();
}

H264Encoder::Activation H264Encoder::activateStartedEngine(
    const std::shared_ptr<H264EncoderEngine>& engine, bool lowLatency) {
  std::optional<Submission> first;
  {
    std::lock_guard guard(mutex_);
    // Checked again under the lock, because configure() or invalidate() may have run while the
    // session was being created.
    if (engine->generation() != generation_ || startingEngine_ != engine || engine_ ||
        !configuration_) {
      return hasStoppedAfterStalls_ ? Activation::stoppedAfterStalls : Activation::superseded;
    }
    engine_ = std::move(startingEngine_);
    startingEngine_.reset();
    isUsingLowLatencyRateControl_ = lowLatency;
    phase_ = Phase::idle();
    // Starts the frame that was parked during creation; without this it would wait until another
    // submit() replaced it or started ahead of it.
    first = takePendingFrame();
  }
  if (first) encode(std::move(*first));
  return Activation::accepted;
}

void H264Encoder::discardLateSession(const std::shared_ptr<H264EncoderEngine>& engine) {
  engine->tearDown();
  logger_.notice("Encoder session created too late; torn down unused");
}

// ---- Encoding ----

void H264Encoder::encode(Submission submission) {
  // The engine and token are copied out first, because the submission is moved into the closure
  // below while both are still needed afterwards.
  std::shared_ptr<H264EncoderEngine> engine = submission.engine;
  const std::uint64_t token = submission.token;
  engine->queue().post([weakSelf = weak_from_this(), submission = std::move(submission)]() mutable {
    if (std::shared_ptr<H264Encoder> self = weakSelf.lock()) {
      std::shared_ptr<H264EncoderEngine> target = submission.engine;
      self->performEncode(target, submission);
    }
  });
  armStallTimer(token, engine->generation());
}

void H264Encoder::performEncode(const std::shared_ptr<H264EncoderEngine>& engine,
                                Submission& submission) {
  const std::uint64_t token = submission.token;
  const std::uint64_t generation = engine->generation();
  bool forced = false;
  {
    std::lock_guard guard(mutex_);
    // The engine may have been retired while this work sat in its queue. The frame is then
    // dropped, and only this frame's own token is cleared from the engine.
    if (generation != generation_ || phase_ != Phase::encoding(token)) {
      clearOutstandingToken(*engine, token);
      return;
    }
    // The request is consumed here but remembered in the context, so that a dropped frame can hand
    // it on to the next one.
    forced = keyFrameRequestState_.isPending;
    keyFrameRequestState_.isPending = false;
    // Set before encodeFrame() is called, so the context is in place even if output for this token
    // arrives before the call returns.
    inFlight_ = FrameContext{generation, token, submission.frame.appliedInputRequestID, forced};
  }

  // The initial status stands when the engine has no session, so that case is reported below as a
  // failure.
  H264CompressionSession::EncodeCall call{kH264StatusNoSession, 0};
  if (H264CompressionSession* session = engine->session(); session && submission.frame.pixelBuffer) {
    base::FrameTrace::mark(submission.frame.presentationTime.value, base::FrameStep::encodeStarted);
    call = session->encodeFrame(*submission.frame.pixelBuffer, submission.frame.presentationTime,
                                submission.frame.duration, forced, token);
  } else if (session) {
    call.status = kH264StatusParameterError;  // a frame without an image
  }

  // An accepted frame stays in the encoding phase with its context in place; its output, not this
  // method, ends it.
  if (call.status == 0 && (call.infoFlags & kH264InfoFrameDropped) == 0) return;
  std::optional<FrameContext> context;
  {
    std::lock_guard guard(mutex_);
    clearOutstandingToken(*engine, token);
    context = takeInFlightContext(token, generation);
  }
  if (call.status != 0) {
    reportFailure(H264EncoderError::frameEncodingFailed(call.status), generation);
  } else if (context) {
    finishDropped(generation, token, context->forcedKeyFrame);
  }
}

void H264Encoder::finishDropped(std::uint64_t generation, std::uint64_t token,
                                bool forcedKeyFrame) {
  std::optional<Submission> next;
  {
    std::lock_guard guard(mutex_);
    // If the dropped frame was a forced key frame, finishFrame() restores the request before
    // taking the next frame, so that frame is encoded with forced set.
    next = finishFrame(generation, Dropped{forcedKeyFrame}, token);
  }
  if (next) encode(std::move(*next));
}

void H264Encoder::reportFailure(H264EncoderError error, std::uint64_t generation) {
  FailureHandler handler;
  // Declared outside the locked block so that the parked frame, and its hold on the pixel buffer,
  // is let go after unlocking.
  std::optional<PendingFrame> dropped;
  {
    std::lock_guard guard(mutex_);
    if (generation != generation_) return;
    // The configuration and engine stay in place, so the next submit() can start a frame on the
    // same session.
    phase_ = Phase::idle();
    dropped = std::move(pendingFrame_);
    pendingFrame_.reset();
    handler = failureHandler_;
  }
  notifyFailure(std::move(handler), error);
}

void H264Encoder::notifyFailure(FailureHandler handler, H264EncoderError error) {
  if (!handler) return;
  // The closure owns its handler, so replacing the failure handler later does not affect a report
  // already queued.
  deliveryQueue_.post([handler = std::move(handler), error] { handler(error); });
}

}  // namespace tandrel::capture
