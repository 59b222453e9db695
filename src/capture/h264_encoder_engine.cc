/*
 * Carries one compression session from creation to its end on a serial queue. A creation request
 * waits for the earlier teardown or a time limit, then asks the backend, whose answer is posted
 * back to the queue before the session is stored. Teardown moves the session aside until its
 * invalidation reports back. Outputs do not pass through the queue: they go from the session's own
 * thread straight to the owning encoder, if both it and the engine still exist.
 */
#include "capture/h264_encoder_engine.h"

#include <atomic>
#include <chrono>

#include "capture/h264_encoder.h"

namespace tandrel::capture {
namespace {

constexpr std::chrono::seconds kPreviousTeardownWait{1};

}  // namespace

H264EncoderEngine::H264EncoderEngine(std::uint64_t generation, std::weak_ptr<H264Encoder> owner,
                                     std::shared_ptr<base::Executor> queue,
                                     std::shared_ptr<H264EncoderBackend> backend)
    : generation_(generation),
      owner_(std::move(owner)),
      queue_(std::move(queue)),
      backend_(std::move(backend)) {}

H264EncoderEngine::~H264EncoderEngine() = default;

void H264EncoderEngine::createSession(const H264EncoderConfiguration& configuration,
                                      std::shared_ptr<H264TeardownGroup> previousTeardown,
                                      CreationCompletion completion) {
  if (!previousTeardown || previousTeardown->isComplete()) {
    makeSession(configuration, true, std::move(completion));
    return;
  }
  // Whichever comes first, the teardown or the second, starts the creation.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto start = [self = shared_from_this(), configuration, started,
                completion = std::move(completion)]() {
    // Both the teardown notice and the delayed post hold this closure and share the flag. The
    // first to run gets false from the exchange and creates the session; the other gets true and
    // returns, so only one session is requested.
    if (started->exchange(true)) return;
    self->makeSession(configuration, true, completion);
  };
  previousTeardown->notify(queue_, start);
  queue_->postAfter(kPreviousTeardownWait, std::move(start));
}

void H264EncoderEngine::makeSession(const H264EncoderConfiguration& configuration,
                                    bool lowLatency, CreationCompletion completion) {
  std::weak_ptr<H264EncoderEngine> weakSelf = weak_from_this();
  backend_->makeSession(
      configuration, lowLatency, outputCallback(),
      [self = shared_from_this(), configuration, lowLatency,
       completion = std::move(completion)](H264EncoderBackend::SessionResult result) mutable {
        // Backends may answer on any thread; the engine's state lives on its queue.
        auto shared = std::make_shared<H264EncoderBackend::SessionResult>(std::move(result));
        self->queue_->post([self, configuration, lowLatency, completion, shared]() {
          if (shared->hasValue()) {
            self->adoptSession(std::move(*shared).value());
            completion(lowLatency);
          } else if (lowLatency) {
            // A refused low-latency request is tried once more without it, and its error is
            // dropped. Only the failure of the plain attempt reaches the caller.
            self->makeSession(configuration, false, completion);
          } else {
            completion(base::unexpected(std::move(*shared).error()));
          }
        });
      });
}

void H264EncoderEngine::adoptSession(std::unique_ptr<H264CompressionSession> session) {
  session_ = std::move(session);
  // Teardown may have run while the backend was still working, when there was no session to end.
  // The new group has no waiter, since the original one was already left.
  if (isTornDown_) invalidateSession(std::make_shared<H264TeardownGroup>());
}

std::shared_ptr<H264TeardownGroup> H264EncoderEngine::tearDown(
    std::shared_ptr<H264TeardownGroup> group) {
  queue_->post([self = shared_from_this(), group] { self->invalidateSession(group); });
  return group;
}

void H264EncoderEngine::invalidateSession(std::shared_ptr<H264TeardownGroup> group) {
  isTornDown_ = true;
  if (!session_) {
    // With no session there is nothing to wait for, so the group is left at once and its waiters
    // are not held up.
    group->leave();
    return;
  }
  // The session stays alive until its invalidation has finished; holding the
  // engine only weakly keeps a session that never finishes from pinning it.
  retiringSession_ = std::move(session_);
  retiringSession_->invalidate([weakSelf = weak_from_this(), group] {
    group->leave();
    if (std::shared_ptr<H264EncoderEngine> self = weakSelf.lock()) {
      // Posted because the callback may come on another thread, or from inside invalidate itself,
      // where destroying the session would be too early.
      self->queue_->post([self] { self->retiringSession_.reset(); });
    }
  });
}

H264OutputCallback H264EncoderEngine::outputCallback() {
  return [weakSelf = weak_from_this()](H264SessionOutput output) {
    std::shared_ptr<H264EncoderEngine> engine = weakSelf.lock();
    if (!engine) return;
    std::shared_ptr<H264Encoder> encoder = engine->owner_.lock();
    if (!encoder) return;
    encoder->handleOutput(*engine, std::move(output));
  };
}

}  // namespace tandrel::capture
