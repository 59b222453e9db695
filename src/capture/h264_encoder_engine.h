#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "base/expected.h"
#include "capture/h264_encoder_backend.h"
#include "capture/h264_encoder_configuration.h"
#include "capture/h264_encoder_error.h"
#include "capture/h264_teardown_group.h"

namespace tandrel::capture {

class H264Encoder;

// One compression session and the serial queue that runs everything it does:
// creation, encode calls and invalidation, so they never overlap. Shared: the
// encoder, queued work and the retired-engine watch keep it alive.
class H264EncoderEngine : public std::enable_shared_from_this<H264EncoderEngine> {
 public:
  // Success carries whether low-latency rate control was granted.
  using CreationOutcome = base::Expected<bool, H264EncoderError>;
  using CreationCompletion = std::function<void(CreationOutcome)>;

  H264EncoderEngine(std::uint64_t generation, std::weak_ptr<H264Encoder> owner,
                    std::shared_ptr<base::Executor> queue,
                    std::shared_ptr<H264EncoderBackend> backend);
  H264EncoderEngine(const H264EncoderEngine&) = delete;
  H264EncoderEngine& operator=(const H264EncoderEngine&) = delete;
  ~H264EncoderEngine();

  std::uint64_t generation() const { return generation_; }
  base::Executor& queue() { return *queue_; }
  const std::shared_ptr<base::Executor>& sharedQueue() const { return queue_; }

  // On the queue. Waits for `previousTeardown` (at most 1 s, without
  // blocking the queue), then tries a low-latency session and then a plain
  // one; `completion` runs on the queue.
  void createSession(const H264EncoderConfiguration& configuration,
                     std::shared_ptr<H264TeardownGroup> previousTeardown,
                     CreationCompletion completion);

  // On the queue: the live session, if any.
  H264CompressionSession* session() { return session_.get(); }

  // Any thread: invalidates the session on the queue; `group` is left when
  // the invalidation has returned. Returns the group.
  std::shared_ptr<H264TeardownGroup> tearDown(
      std::shared_ptr<H264TeardownGroup> group = std::make_shared<H264TeardownGroup>());

  // Guarded by the encoder's lock.
  std::optional<std::uint64_t> outstandingToken;  // a frame the session still holds
  std::int64_t outputCount = 0;                   // frames delivered from this engine

 private:
  void makeSession(const H264EncoderConfiguration& configuration, bool lowLatency,
                   CreationCompletion completion);
  void adoptSession(std::unique_ptr<H264CompressionSession> session);
  void invalidateSession(std::shared_ptr<H264TeardownGroup> group);
  H264OutputCallback outputCallback();

  const std::uint64_t generation_;
  const std::weak_ptr<H264Encoder> owner_;
  const std::shared_ptr<base::Executor> queue_;
  const std::shared_ptr<H264EncoderBackend> backend_;
  // On the queue only.
  std::unique_ptr<H264CompressionSession> session_;
  std::unique_ptr<H264CompressionSession> retiringSession_;  // until its invalidation returns
  bool isTornDown_ = false;  // a session that arrives after teardown is ended at once
};

}  // namespace tandrel::capture
