/*
 * Checks a window that limits how many video frames may be sent without a receipt. A sender passes
 * each frame number with a release callback; the callback runs at once while there is room,
 * otherwise it is held until a receipt makes room, the stall timeout passes, a newer frame takes
 * its place, or the window is reset or reconfigured. The route decides the thread: receipts and
 * timeouts run the callback on the window's queue, the others on the caller's thread. Most tests
 * step a manual queue and clock, and the last one races real threads.
 */
#include "capture/companion_video_flight_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <condition_variable>
#include <thread>

#include "base/manual_executor.h"
#include "capture/dedicated_thread_executor.h"

namespace tandrel::capture {
namespace {

using namespace std::chrono_literals;

// Counts how often each frame's release ran and where.
struct Releases {
  std::map<std::int64_t, int> runs;
  std::map<std::int64_t, bool> onQueue;
  base::ManualExecutor* queue = nullptr;

  // The callback keeps a pointer to this object and writes its maps without a lock, so it suits
  // the single-threaded tests only; the threaded test keeps its own atomic counters.
  CompanionVideoFlightWindow::Release make(std::int64_t frame) {
    return [this, frame] {
      ++runs[frame];
      onQueue[frame] = queue->isCurrent();
    };
  }
  int count(std::int64_t frame) const {
    // Looks up with find because operator[] would insert a zero entry, and runs.size() is used as
    // the number of frames released.
    auto found = runs.find(frame);
    return found == runs.end() ? 0 : found->second;
  }
};

struct Fixture {
  // Declared ahead of the window, which is created with this queue: members are built in this
  // order and destroyed in reverse, so the queue outlives the window.
  base::ManualExecutor queue;
  std::shared_ptr<CompanionVideoFlightWindow> window =
      CompanionVideoFlightWindow::create(queue, 0.5);
  Releases releases;
  Fixture() { releases.queue = &queue; }
  // Both ends are included: send(1, 8) begins eight frames, and send(9, 9) begins one.
  void send(std::int64_t from, std::int64_t to) {
    for (std::int64_t frame = from; frame <= to; ++frame) {
      window->beginFrame(frame, releases.make(frame));
    }
  }
};

TEST(CompanionVideoFlightWindow, LimitFollowsTheFrameRate) {
  struct Case {
    std::int64_t rate;
    // The limit is a quarter of the rate rounded up, and at least 3: 30 gives 7.5 and so 8, 13
    // gives 3.25 and so 4, while 0 and -5 fall back to 3.
    std::int64_t limit;
  } cases[] = {{30, 8}, {60, 15}, {12, 3}, {13, 4}, {1, 3}, {0, 3}, {-5, 3}, {31, 8}, {32, 8}};
  base::ManualExecutor queue;
  auto window = CompanionVideoFlightWindow::create(queue, 0.5);
  EXPECT_EQ(window->maximumInFlightFrameCount(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    window->configure(c.rate);
    EXPECT_EQ(window->maximumInFlightFrameCount(), c.limit);
  }
}

TEST(CompanionVideoFlightWindow, StallTimeoutHasAFloor) {
  struct Case {
    double given;
    // NaN must end at the floor as well. It compares false with everything, so a limit written
    // with the comparison the wrong way round would let it through.
    double kept;
  } cases[] = {{0, 0.001}, {-1, 0.001}, {0.001, 0.001}, {std::nan(""), 0.001}, {0.5, 0.5}};
  base::ManualExecutor queue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(CompanionVideoFlightWindow::create(queue, c.given)->stallTimeout(), c.kept);
  }
}

TEST(CompanionVideoFlightWindow, UnthrottledUntilTheFirstReceipt) {
  Fixture f;
  f.window->configure(30);
  // A hundred frames is far over the limit of 8, yet none is held: until a receipt arrives,
  // nothing shows that the other side sends them.
  f.send(1, 100);
  for (std::int64_t frame = 1; frame <= 100; ++frame) EXPECT_EQ(f.releases.count(frame), 1);
  EXPECT_EQ(f.window->heldReleaseCount(), 0);
}

TEST(CompanionVideoFlightWindow, NinthFrameHeldAtThirtyUntilAReceipt) {
  Fixture f;
  f.window->configure(30);
  // A receipt before the first frame acknowledges nothing but switches the limit on. Frames 1 to 8
  // then fill the window and frame 9 is one too many.
  f.window->recordReceipt(0);
  f.send(1, 8);
  EXPECT_EQ(f.releases.runs.size(), 8u);
  f.send(9, 9);
  EXPECT_EQ(f.releases.count(9), 0);
  // Counts holds made so far, not callbacks waiting now; it does not go down when a held one runs.
  EXPECT_EQ(f.window->heldReleaseCount(), 1);

  f.window->recordReceipt(2);  // 7 left: room again
  EXPECT_EQ(f.releases.count(9), 0);  // runs on the window's queue
  f.queue.runUntilIdle();
  EXPECT_EQ(f.releases.count(9), 1);
  EXPECT_TRUE(f.releases.onQueue[9]);
  f.queue.advance(1s);  // the stall timer of that hold does nothing
  EXPECT_EQ(f.releases.count(9), 1);
  EXPECT_EQ(f.window->stalledReleaseCount(), 0);
}

TEST(CompanionVideoFlightWindow, StallTimeoutReleasesAndForgets) {
  Fixture f;
  f.window->configure(30);
  f.window->recordReceipt(0);
  f.send(1, 9);
  f.queue.advance(499ms);
  EXPECT_EQ(f.releases.count(9), 0);
  f.queue.advance(1ms);
  EXPECT_EQ(f.releases.count(9), 1);
  EXPECT_TRUE(f.releases.onQueue[9]);
  EXPECT_EQ(f.window->stalledReleaseCount(), 1);
  // The list was emptied, so the next eight go at once again.
  f.send(10, 17);
  for (std::int64_t frame = 10; frame <= 17; ++frame) EXPECT_EQ(f.releases.count(frame), 1);
  // Frames 10 to 17 fill the emptied list with eight entries, so 18 is again the ninth and is
  // held.
  f.send(18, 18);
  EXPECT_EQ(f.releases.count(18), 0);
}

TEST(CompanionVideoFlightWindow, ReleaseHeldWhileReceiptsLeaveTooMany) {
  struct Case {
    const char* name;
    // Nine frames are recorded against a limit of 8. A receipt of 1 leaves frames 2 to 9, exactly
    // eight, which is enough: the held callback goes when the count is at the limit, not only
    // below it.
    std::int64_t receipt;
    bool released;
  } cases[] = {
      {"below every entry removes nothing", -10, false},
      {"acknowledging one frame leaves eight, the limit", 1, true},
      {"acknowledging two frames leaves seven", 2, true},
      {"acknowledging everything", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.window->configure(30);
    f.window->recordReceipt(-100);
    f.send(1, 9);
    f.window->recordReceipt(c.receipt);
    // Runs posted work without moving the clock on, so a release seen here comes from the receipt
    // and not from the stall timer.
    f.queue.runUntilIdle();
    EXPECT_EQ(f.releases.count(9), c.released ? 1 : 0);
  }
}

TEST(CompanionVideoFlightWindow, NewerHoldRunsTheOlderRelease) {
  Fixture f;
  f.window->configure(30);
  f.window->recordReceipt(0);
  f.send(1, 9);
  // There is room for one held callback. Frame 10 takes the place and pushes out frame 9, whose
  // callback runs inside this call so that it is not lost.
  f.send(10, 10);
  EXPECT_EQ(f.releases.count(9), 1);
  EXPECT_FALSE(f.releases.onQueue[9]);  // on the caller's thread
  EXPECT_EQ(f.releases.count(10), 0);
  EXPECT_EQ(f.window->heldReleaseCount(), 2);
  f.queue.advance(500ms);  // only the newest hold's timer acts
  EXPECT_EQ(f.releases.count(9), 1);
  EXPECT_EQ(f.releases.count(10), 1);
  EXPECT_EQ(f.window->stalledReleaseCount(), 1);
}

TEST(CompanionVideoFlightWindow, NonRisingValueIsNotRecordedButCanBeHeld) {
  Fixture f;
  f.window->configure(30);
  f.window->recordReceipt(0);
  f.send(1, 9);  // nine recorded, 9 held
  // Frame 5 is lower than the last recorded 9. The list is still over its limit, so the callback
  // is held all the same; it is counted under 105 to tell it from frame 5's first callback.
  f.window->beginFrame(5, f.releases.make(105));
  EXPECT_EQ(f.releases.count(9), 1);  // replaced hold
  EXPECT_EQ(f.releases.count(105), 0);
  // Acknowledging up to 2 leaves seven: the repeated value was not counted.
  f.window->recordReceipt(2);
  f.queue.runUntilIdle();
  EXPECT_EQ(f.releases.count(105), 1);
}

TEST(CompanionVideoFlightWindow, ResetAndConfigureRunTheHeldReleaseOnTheCaller) {
  struct Case {
    const char* name;
    bool configure;
  } cases[] = {{"reset", false}, {"configure", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.window->configure(12);
    f.window->recordReceipt(0);
    f.send(1, 4);
    EXPECT_EQ(f.releases.count(4), 0);
    if (c.configure) {
      f.window->configure(60);
      EXPECT_EQ(f.window->maximumInFlightFrameCount(), 15);
    } else {
      f.window->reset();
      EXPECT_EQ(f.window->maximumInFlightFrameCount(), 3);
    }
    EXPECT_EQ(f.releases.count(4), 1);
    EXPECT_FALSE(f.releases.onQueue[4]);
    f.queue.advance(1s);
    EXPECT_EQ(f.releases.count(4), 1);
    EXPECT_EQ(f.window->stalledReleaseCount(), 0);
    // Throttling is off again until the next receipt.
    f.send(5, 30);
    EXPECT_EQ(f.releases.count(30), 1);
  }
}

TEST(CompanionVideoFlightWindow, ListIsBoundedToSixHundredFrames) {
  Fixture f;
  f.window->configure(30);
  f.window->recordReceipt(0);
  // From frame 9 on, each frame is held and then pushed out by the next one, so after the loop
  // only frame 700 still waits.
  f.send(1, 700);
  // The oldest hundred were dropped; acknowledging up to 692 leaves eight.
  f.window->recordReceipt(692);
  f.queue.runUntilIdle();
  EXPECT_EQ(f.releases.count(700), 1);
  // The stall timer never fired: every release ran once.
  for (std::int64_t frame = 1; frame <= 700; ++frame) ASSERT_EQ(f.releases.count(frame), 1);
}

TEST(CompanionVideoFlightWindow, DroppedWindowRunsNothingLater) {
  base::ManualExecutor queue;
  int runs = 0;
  {
    auto window = CompanionVideoFlightWindow::create(queue, 0.5);
    window->recordReceipt(0);
    // The unconfigured limit is 3, so the fourth callback is held. It is discarded with the
    // window, and the timer left on the longer-lived queue must find nothing to run.
    for (int frame = 1; frame <= 4; ++frame) window->beginFrame(frame, [&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 3);
  queue.advance(1s);
  EXPECT_EQ(runs, 3);
}

// Real threads: senders, receipts and resets race; every release runs once.
TEST(CompanionVideoFlightWindowThreads, EveryReleaseRunsExactlyOnce) {
  constexpr int kFrames = 3000;
  auto queue = std::make_shared<DedicatedThreadExecutor>();
  // A timeout of 2 ms lets stall releases join the race with receipts, resets and newer frames.
  auto window = CompanionVideoFlightWindow::create(*queue, 0.002);
  window->configure(30);
  std::vector<std::atomic<int>> runs(kFrames);
  std::atomic<int> total{0};
  std::mutex mutex;
  std::condition_variable allRan;

  std::thread sender([&] {
    for (int frame = 0; frame < kFrames; ++frame) {
      window->beginFrame(frame, [&, frame] {
        runs[static_cast<std::size_t>(frame)].fetch_add(1);
        // fetch_add returns the old value, so one callback alone sees the full count. It notifies
        // under the mutex so that the wake-up cannot fall between the waiter's check and its
        // sleep.
        if (total.fetch_add(1) + 1 == kFrames) {
          std::lock_guard guard(mutex);
          allRan.notify_all();
        }
      });
    }
  });
  std::thread receipts([&] {
    for (int i = 0; i < kFrames; i += 3) {
      window->recordReceipt(i);
      if (i % 300 == 0) window->reset();
    }
  });
  sender.join();
  receipts.join();
  window->reset();  // frees anything still held
  {
    std::unique_lock lock(mutex);
    // Callbacks already handed to the queue's thread may still be running after the joins. The 30
    // s bound turns a lost callback into a failed assertion instead of a hang.
    allRan.wait_for(lock, 30s, [&] { return total.load() == kFrames; });
  }
  ASSERT_EQ(total.load(), kFrames);
  for (int frame = 0; frame < kFrames; ++frame) {
    ASSERT_EQ(runs[static_cast<std::size_t>(frame)].load(), 1) << frame;
  }
  // Resets the pointer, not the window as window->reset() does. The counters and mutex were
  // declared after the window and would otherwise be destroyed before it.
  window.reset();
}

}  // namespace
}  // namespace tandrel::capture
