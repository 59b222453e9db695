#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/expected.h"
#include "base/log.h"
#include "capture/h264_encoded_frame.h"
#include "capture/h264_encoder_backend.h"
#include "capture/h264_encoder_configuration.h"
#include "capture/h264_encoder_engine.h"
#include "capture/h264_encoder_error.h"
#include "capture/h264_teardown_group.h"

namespace tandrel::capture {

struct H264SessionOutput;

// Turns captured frames into H.264 access units, one frame at a time: at most
// one frame inside the session, one waiting, a newer frame replacing the
// waiting one. Each session lives in an engine with its own serial queue; a
// session that returns nothing for 2 s is replaced, at most six times a
// minute, and then video stops until the next capture stream.
//
// All state is guarded by lock(), which callers share: some methods take it,
// others must be called with it held, as each says. No handler ever runs
// under it. Handlers run on the delivery queue, timers on the supervision
// queue. Shared: timers and engines hold the encoder weakly.
class H264Encoder : public std::enable_shared_from_this<H264Encoder> {
 public:
  using PendingFrame = H264PendingFrame;
  using Done = std::function<void()>;
  using FrameHandler = std::function<void(H264EncodedFrame, Done)>;
  using FailureHandler = std::function<void(H264EncoderError)>;
  using ConfigureResult = base::Expected<void, H264EncoderError>;
  using ConfigureCompletion = std::function<void(ConfigureResult)>;

  struct Dependencies {
    std::shared_ptr<H264EncoderBackend> backend;
    base::Executor& deliveryQueue;     // serial, high priority; outlives the encoder
    base::Executor& supervisionQueue;  // serial; outlives the encoder
    // A new serial queue for each engine; production gives each its own thread.
    std::function<std::shared_ptr<base::Executor>()> makeEngineQueue;
    const base::Clock& clock;  // uptimeNow() times the stall history
  };

  // A frame handed to an engine by submit(); pass it to encode() after
  // releasing the lock.
  struct Submission {
    std::shared_ptr<H264EncoderEngine> engine;
    PendingFrame frame;
    std::uint64_t token = 0;
  };

  static std::shared_ptr<H264Encoder> create(Dependencies dependencies);
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;
  ~H264Encoder();

  std::mutex& lock() const { return mutex_; }

  // Caller holds lock().
  void setFrameHandler(FrameHandler handler) { frameHandler_ = std::move(handler); }
  void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }
  // Runs, without lock(), after requestKeyFrame marked a key frame pending,
  // so a capture that sends nothing on a static screen can send a sample.
  void setKeyFrameRequestHandler(std::function<void()> handler) { keyFrameRequestHandler_ = std::move(handler); }
  const H264KeyFrameRequestState& keyFrameRequestState() const { return keyFrameRequestState_; }
  H264EncoderStatistics statisticsSnapshot() const;
  bool isUsingLowLatencyRateControl() const { return isUsingLowLatencyRateControl_; }
  // Takes one frame. Unconfigured: fails with sessionCreationFailed(-12903),
  // or drops the frame silently once video stopped after stalls.
  base::Expected<std::optional<Submission>, H264EncoderError> submit(PendingFrame frame);

  // Caller must not hold lock().
  void encode(Submission submission);

  // These take lock() themselves.
  // Makes a new session for `configuration`. `completion` runs once: on the
  // caller's thread when refused at once, otherwise on the engine's or the
  // supervision queue.
  void configure(const H264EncoderConfiguration& configuration, ConfigureCompletion completion);
  void invalidate();
  void beginCaptureStream();
  void requestKeyFrame();

  // Tests only: the token issued before the next one.
  void setLastFrameTokenForTesting(std::uint64_t token) {
    std::lock_guard guard(mutex_);
    nextFrameToken_ = token;
  }

 private:
  friend class H264EncoderEngine;  // delivers session outputs

  struct Phase {
    enum class Kind { idle, encoding, delivering };
    Kind kind = Kind::idle;
    std::uint64_t token = 0;
    static Phase idle() { return {}; }
    static Phase encoding(std::uint64_t token) { return {Kind::encoding, token}; }
    static Phase delivering(std::uint64_t token) { return {Kind::delivering, token}; }
    bool operator==(const Phase&) const = default;
  };

  // What the encoder remembers of the frame inside the session.
  struct FrameContext {
    std::uint64_t generation = 0;
    std::uint64_t token = 0;
    std::optional<protocol::CompanionRequestID> appliedInputRequestID;
    bool forcedKeyFrame = false;
  };

  struct Delivered {};
  struct Dropped {
    bool forcedKeyFrame = false;
  };
  using FrameOutcome = std::variant<Delivered, Dropped>;

  // A retired engine is held only while its teardown is pending: its watch
  // reads it then, and once the session has closed the engine, its queue and
  // the queue's thread end at once rather than when the watch next looks.
  struct RetiredEngineHold {
    std::mutex mutex;
    std::shared_ptr<H264EncoderEngine> engine;  // guarded by mutex
  };

  struct RetiredEngine {
    std::shared_ptr<RetiredEngineHold> hold;
    std::shared_ptr<H264TeardownGroup> teardown;
    std::uint64_t stream = 0;
    std::uint64_t flowingEngines = 0;
  };

  struct Replace {
    std::shared_ptr<H264EncoderEngine> engine;
    H264EncoderConfiguration configuration;
    std::uint64_t token = 0;
    std::size_t recovery = 0;
  };
  struct StopLoop {
    FailureHandler failureHandler;
  };
  using StallDecision = std::variant<std::monostate, Replace, StopLoop>;

  enum class Activation { accepted, superseded, stoppedAfterStalls };

  class CreationWait;

  explicit H264Encoder(Dependencies dependencies);

  // Locked helpers (caller holds mutex_).
  std::shared_ptr<H264EncoderEngine> makeEngine();
  std::uint64_t issueToken();
  void retireEngines(bool keepingPendingFrame);
  void stopAfterStalls();
  std::optional<FrameContext> takeInFlightContext(std::uint64_t token, std::uint64_t generation);
  std::optional<Submission> finishFrame(std::uint64_t generation, FrameOutcome outcome,
                                        std::uint64_t token);
  std::optional<Submission> takePendingFrame(std::uint64_t* tokenOut = nullptr);
  void clearOutstandingToken(H264EncoderEngine& engine, std::uint64_t token);
  StallDecision decideStall(std::uint64_t generation, std::uint64_t token);
  void retireEngine(const std::shared_ptr<H264EncoderEngine>& engine,
                    const std::shared_ptr<H264TeardownGroup>& teardown);
  void watchRetiredEngine(RetiredEngine retired);

  // Creation (h264_encoder.cc).
  void finishSessionCreation(const std::shared_ptr<CreationWait>& wait,
                             const std::shared_ptr<H264EncoderEngine>& engine,
                             H264EncoderEngine::CreationOutcome outcome);
  void sessionCreationTimedOut(const std::shared_ptr<CreationWait>& wait,
                               const std::shared_ptr<H264EncoderEngine>& engine);
  bool abandonStartingEngine(const std::shared_ptr<H264EncoderEngine>& engine);
  void forgetStartingEngine(const std::shared_ptr<H264EncoderEngine>& engine);
  Activation activateStartedEngine(const std::shared_ptr<H264EncoderEngine>& engine,
                                   bool lowLatency);
  void discardLateSession(const std::shared_ptr<H264EncoderEngine>& engine);

  // Encoding (h264_encoder.cc).
  void performEncode(const std::shared_ptr<H264EncoderEngine>& engine, Submission& submission);
  void reportFailure(H264EncoderError error, std::uint64_t generation);
  void finishDropped(std::uint64_t generation, std::uint64_t token, bool forcedKeyFrame);

  // Output, delivery and supervision (h264_encoder_supervision.cc).
  void handleOutput(H264EncoderEngine& engine, H264SessionOutput output);
  void beginDelivery(H264EncodedFrame frame, H264EncoderEngine& engine,
                     const FrameContext& context);
  void completeDelivery(std::uint64_t token, std::uint64_t generation);
  void armStallTimer(std::uint64_t token, std::uint64_t generation);
  void handleStallTimer(std::uint64_t token, std::uint64_t generation);
  void finishReplacement(const std::shared_ptr<H264EncoderEngine>& engine,
                         H264EncoderEngine::CreationOutcome outcome);
  void checkRetiredEngine(const RetiredEngine& retired);
  void notifyFailure(FailureHandler handler, H264EncoderError error);

  const std::shared_ptr<H264EncoderBackend> backend_;
  base::Executor& deliveryQueue_;
  base::Executor& supervisionQueue_;
  const std::function<std::shared_ptr<base::Executor>()> makeEngineQueue_;
  const base::Clock& clock_;
  const base::Logger logger_{"encoder"};

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  std::optional<H264EncoderConfiguration> configuration_;
  std::vector<std::uint64_t> stallRecoveries_;  // uptime nanoseconds of recent replacements
  std::uint64_t captureStream_ = 0;
  bool hasStoppedAfterStalls_ = false;
  std::uint64_t flowingEngineCount_ = 0;  // engines that delivered at least two frames
  std::shared_ptr<H264EncoderEngine> engine_;
  std::shared_ptr<H264EncoderEngine> startingEngine_;
  std::shared_ptr<H264TeardownGroup> lastTeardown_;
  FrameHandler frameHandler_;
  std::function<void()> keyFrameRequestHandler_;
  FailureHandler failureHandler_;
  Phase phase_;
  std::uint64_t nextFrameToken_ = 0;
  std::optional<PendingFrame> pendingFrame_;
  std::int64_t peakPendingFrameCount_ = 0;
  std::int64_t submittedFrameCount_ = 0;
  std::int64_t replacedPendingFrameCount_ = 0;
  std::int64_t completedDeliveryCount_ = 0;
  H264KeyFrameRequestState keyFrameRequestState_;
  bool isUsingLowLatencyRateControl_ = false;
  std::optional<FrameContext> inFlight_;
  std::uint64_t generation_ = 1;
};

}  // namespace tandrel::capture
