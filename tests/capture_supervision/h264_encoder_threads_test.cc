/*
 * Runs the encoder on real threads to check what virtual queues cannot show: that racing callers
 * lose no frame, and that engine threads end with their sessions. The first test lets capture,
 * key-frame requests, delivery, supervision and the receiver race, waits until the encoder has
 * drained and then balances the counts. The second restarts the stream several times and watches
 * the engine queues and the process's thread count. One test mutex guards the shared counters,
 * while the encoder's own lock covers submit and the statistics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/manual_executor.h"
#include "capture/dedicated_thread_executor.h"
#include "capture/h264_encoder.h"
#include "fakes/capture/fake_h264_encoder_backend.h"
#include "support/polling.h"

namespace tandrel::capture {
namespace {

using namespace std::chrono_literals;

// Reads the number of threads from Linux's process status. The text after the eight characters of
// "Threads:" starts with white space, which stol skips, so a line ending in 5 gives 5. Without
// such a line the answer is -1.
long threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Configures 640x360 at 60 fps; the answer lands in `configured` under
// `mutex`, whichever thread gives it.
void startConfigure(H264Encoder& encoder, std::mutex& mutex, std::condition_variable& changed,
                    std::optional<H264Encoder::ConfigureResult>& configured) {
  // The callback keeps references to all three arguments, so they have to live until the answer
  // has come. The size and rates are fixed values that make has to accept, as its result is used
  // unchecked.
  encoder.configure(*H264EncoderConfiguration::make(640, 360, 2'000'000, 60),
                    [&](H264Encoder::ConfigureResult result) {
                      std::lock_guard lock(mutex);
                      configured = result;
                      changed.notify_all();
                    });
}

// Every queue on its own thread: capture submits, the runtime asks for key
// frames and reads statistics, and the receiver finishes deliveries from yet
// another thread. Each submitted frame is delivered or replaced, each
// delivery completes once.
TEST(H264EncoderThreads, FramesFlowWhileCallersRace) {
  constexpr int kFrames = 2000;
  DedicatedThreadExecutor delivery;
  DedicatedThreadExecutor supervision;
  DedicatedThreadExecutor receiver;
  auto backend = std::make_shared<testing::FakeH264EncoderBackend>();
  auto encoder = H264Encoder::create({
      .backend = backend,
      .deliveryQueue = delivery,
      .supervisionQueue = supervision,
      .makeEngineQueue = [] { return std::make_shared<DedicatedThreadExecutor>(); },
      .clock = base::SystemClock::shared(),
  });

  std::mutex mutex;
  std::condition_variable changed;
  int delivered = 0;
  std::atomic<int> doneRuns{0};
  {
    std::lock_guard guard(encoder->lock());
    encoder->setFrameHandler([&](H264EncodedFrame, H264Encoder::Done done) {
      {
        std::lock_guard lock(mutex);
        ++delivered;
      }
      // `done` is copied into the posted task, so the delivery stays open after the frame handler
      // has returned and is completed from the receiver's thread.
      receiver.post([&, done] {
        done();
        done();  // a second run has no effect
        // Counts deliveries, not calls: done ran twice above but adds one here, which is what
        // completedDeliveryCount has to match.
        std::lock_guard lock(mutex);
        doneRuns.fetch_add(1);
        changed.notify_all();
      });
    });
  }
  encoder->beginCaptureStream();
  std::optional<H264Encoder::ConfigureResult> configured;
  startConfigure(*encoder, mutex, changed, configured);
  {
    // Waits for the answer before any frame is sent, because submit refuses frames without a
    // configuration and the loop below asserts that each one is accepted.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return configured.has_value(); }));
    ASSERT_TRUE(configured->hasValue());
  }

  std::atomic<bool> submitting{true};
  // requestKeyFrame is called without the encoder's lock, the statistics are read with it; both go
  // on for as long as frames are submitted.
  std::thread runtime([&] {
    while (submitting.load()) {
      encoder->requestKeyFrame();
      std::lock_guard guard(encoder->lock());
      (void)encoder->statisticsSnapshot();
    }
  });
  auto image = PixelBuffer::allocate(PixelFormat::nv12, 64, 64);
  for (int i = 0; i < kFrames; ++i) {
    // Submitting takes two steps: submit decides under the lock, and encode runs once the lock is
    // free again. With an empty submission there is nothing for this thread to encode, for
    // instance because the frame has to wait.
    std::optional<H264Encoder::Submission> submission;
    {
      std::lock_guard guard(encoder->lock());
      auto submitted = encoder->submit(
          {image, MediaTime{i, 60, MediaTime::kValid, 0}, MediaTime{1, 60, MediaTime::kValid, 0},
           std::nullopt});
      ASSERT_TRUE(submitted.hasValue());
      submission = std::move(*submitted);
    }
    if (submission) encoder->encode(std::move(*submission));
  }
  submitting.store(false);
  runtime.join();

  // Wait until the encoder has drained: nothing busy, nothing waiting.
  auto drained = [&] {
    std::lock_guard guard(encoder->lock());
    H264EncoderStatistics stats = encoder->statisticsSnapshot();
    // The last condition also waits for the receiver's tasks, which count on their own thread and
    // can still be running when the encoder itself is idle.
    return !stats.isBusy && !stats.hasPendingFrame && stats.completedDeliveryCount == doneRuns.load();
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] {
      // The predicate is entered with `mutex` held. It is released before drained takes the
      // encoder's lock, so the two are not held together here and no lock order between them
      // arises.
      lock.unlock();
      const bool done = drained();
      lock.lock();
      return done;
    }));
  }
  H264EncoderStatistics stats;
  {
    std::lock_guard guard(encoder->lock());
    stats = encoder->statisticsSnapshot();
  }
  EXPECT_EQ(stats.submittedFrameCount, kFrames);
  {
    std::lock_guard lock(mutex);
    // No frame may vanish: with 1,200 delivered, for example, 800 must have been replaced. The
    // split depends on timing, the sum does not.
    EXPECT_EQ(delivered + stats.replacedPendingFrameCount, kFrames);
    EXPECT_EQ(stats.completedDeliveryCount, delivered);
    EXPECT_EQ(doneRuns.load(), delivered);
  }
  encoder->invalidate();
  // Executors do not wait for their threads; let each finish its queue before
  // the state it touches goes away.
  for (base::Executor* queue : {static_cast<base::Executor*>(&receiver),
                                static_cast<base::Executor*>(&delivery),
                                static_cast<base::Executor*>(&supervision)}) {
    bool reached = false;
    queue->post([&] {
      // Held until after the notify, so the waiting thread cannot move on and end the life of
      // `reached` while this task still uses it.
      std::lock_guard marker(mutex);
      reached = true;
      changed.notify_all();
    });
    std::unique_lock wait(mutex);
    EXPECT_TRUE(changed.wait_for(wait, 10s, [&] { return reached; }));
  }
}

// Each stream start makes an engine with a thread of its own; a stream that
// stops must take it along as soon as its session has closed, not when the
// retired-engine watch next looks (its virtual clock never moves here), or
// quick restarts pile up threads.
TEST(H264EncoderThreads, EngineThreadsEndOnceTheirSessionsHaveClosed) {
  // Delivery and supervision work runs only when the polls below run the scheduler; the engine
  // queues alone have real threads.
  base::ManualScheduler scheduler;
  std::mutex mutex;
  std::condition_variable changed;
  // Weak references let the test see when a queue is gone without keeping it alive.
  std::vector<std::weak_ptr<base::Executor>> engineQueues;
  auto encoder = H264Encoder::create({
      .backend = std::make_shared<testing::FakeH264EncoderBackend>(),
      .deliveryQueue = scheduler.makeExecutor(),
      .supervisionQueue = scheduler.makeExecutor(),
      .makeEngineQueue =
          [&] {
            auto queue = std::make_shared<DedicatedThreadExecutor>();
            std::lock_guard guard(mutex);
            engineQueues.push_back(queue);
            return queue;
          },
      .clock = scheduler,
  });
  int framesDelivered = 0;
  {
    std::lock_guard guard(encoder->lock());
    encoder->setFrameHandler([&](H264EncodedFrame, H264Encoder::Done done) {
      {
        std::lock_guard counted(mutex);
        ++framesDelivered;
      }
      done();
    });
  }
  // ThreadSanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  // Taken with the encoder in place but before any stream, so that whatever is above it later
  // comes from the streams.
  const long threadsBefore = threadCount();
  auto image = PixelBuffer::allocate(PixelFormat::nv12, 64, 64);
  constexpr int kStreams = 5;
  for (int stream = 0; stream < kStreams; ++stream) {
    SCOPED_TRACE(stream);
    encoder->beginCaptureStream();
    std::optional<H264Encoder::ConfigureResult> configured;
    startConfigure(*encoder, mutex, changed, configured);
    // The engine answers from its own thread at an unknown moment by posting to the manual queues,
    // so each poll runs them again before it looks.
    ASSERT_TRUE(testing::eventually(
        [&] {
          scheduler.runUntilIdle();
          std::lock_guard guard(mutex);
          return configured.has_value();
        },
        10s));
    ASSERT_TRUE(configured->hasValue());
    std::optional<H264Encoder::Submission> submission;
    {
      std::lock_guard guard(encoder->lock());
      auto submitted = encoder->submit({image, MediaTime{stream, 60, MediaTime::kValid, 0},
                                        MediaTime{1, 60, MediaTime::kValid, 0}, std::nullopt});
      ASSERT_TRUE(submitted.hasValue());
      submission = std::move(*submitted);
    }
    if (submission) encoder->encode(std::move(*submission));
    ASSERT_TRUE(testing::eventually(
        [&] {
          scheduler.runUntilIdle();
          std::lock_guard guard(mutex);
          return framesDelivered == stream + 1;
        },
        10s));
    // The teardown is not awaited, so the next stream can begin while this one is still closing,
    // as in a quick restart.
    encoder->invalidate();
  }
  // The encoder is still alive at this point, so the queues cannot have ended merely because it
  // was destroyed.
  const bool queuesEnded = testing::eventually(
      [&] {
        scheduler.runUntilIdle();
        std::lock_guard guard(mutex);
        for (const auto& queue : engineQueues) {
          if (!queue.expired()) return false;
        }
        return true;
      },
      10s);
  EXPECT_TRUE(queuesEnded) << "an engine outlived its closed session";
  // Guards the check above, which would also pass on an empty list: five streams must have made
  // five queues.
  EXPECT_EQ(engineQueues.size(), static_cast<std::size_t>(kStreams));
  // Polled because a thread can run on for a moment after its executor has been released.
  EXPECT_TRUE(testing::eventually([&] { return threadCount() <= threadsBefore; }, 10s))
      << threadCount() << " threads, " << threadsBefore << " before the first stream";
}

}  // namespace
}  // namespace tandrel::capture
