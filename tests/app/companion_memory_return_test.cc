// Memory goes back once work has ended and stayed ended for the settle
// delay: the pool emptied and the heaps trimmed, on the background queue.

#include "app/companion_memory_return.h"

#include <gtest/gtest.h>

#include "base/large_buffer_pool.h"
#include "base/manual_executor.h"
#include "platform/allocator/freed_memory.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using capture::ScreenCapturePipelineCapturing;
using capture::ScreenCapturePipelineFailed;
using capture::ScreenCapturePipelineIdle;
using capture::ScreenCapturePipelinePreparing;
using capture::ScreenCapturePipelineState;

class MemoryReturnTest : public ::testing::Test {
 protected:
  MemoryReturnTest() {
    memory_.watchConnections(connections_);
    memory_.watchCapture(capture_);
  }

  // A frame's unit given back as the connection does after writing it.
  static void leaveBufferInPool() {
    base::Bytes unit;
    unit.reserve(base::LargeBufferPool::kMinimumCapacity);
    base::LargeBufferPool::shared().giveBack(std::move(unit));
  }

  void stream() {
    capture_ = ScreenCapturePipelineState{ScreenCapturePipelinePreparing{}};
    capture_ = ScreenCapturePipelineState{ScreenCapturePipelineCapturing{}};
    leaveBufferInPool();
  }
  void stopStream() { capture_ = ScreenCapturePipelineState{ScreenCapturePipelineIdle{}}; }

  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_ = scheduler_.makeExecutor();
  base::ManualExecutor& background_ = scheduler_.makeExecutor();
  base::Published<std::int64_t> connections_{0};
  base::Published<ScreenCapturePipelineState> capture_{ScreenCapturePipelineIdle{}};
  int releases_ = 0;
  CompanionMemoryReturn memory_{main_, background_, [this] {
                                  EXPECT_TRUE(background_.isCurrent());
                                  ++releases_;
                                  platform::returnFreedMemory();
                                }};
};

TEST_F(MemoryReturnTest, EmptiesThePoolOnceTheLastStreamHasEndedAndSettled) {
  connections_ = 1;
  stream();
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay * 3);
  EXPECT_EQ(releases_, 0) << "nothing while the stream runs";
  stopStream();
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay / 2);
  EXPECT_EQ(releases_, 0) << "not before the settle delay";
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay);
  EXPECT_EQ(releases_, 1) << "the stream ended, the device still connected";
  EXPECT_EQ(base::LargeBufferPool::shared().retainedBufferCount(), 0u);

  stream();
  connections_ = 0;  // the device went away while streaming
  stopStream();
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay * 2);
  EXPECT_EQ(releases_, 2) << "both ends within the delay: one release";
  EXPECT_EQ(base::LargeBufferPool::shared().retainedBufferCount(), 0u);
}

TEST_F(MemoryReturnTest, WorkStartingAgainWithinTheDelayKeepsTheMemory) {
  // A restart at a new size, then a device reconnecting at once.
  stream();
  stopStream();
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay / 2);
  stream();
  connections_ = 2;
  connections_ = 0;
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay / 2);
  connections_ = 1;
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay * 3);
  EXPECT_EQ(releases_, 0);
  EXPECT_EQ(base::LargeBufferPool::shared().retainedBufferCount(), 2u) << "both streams' units wait for reuse";

  // A failed capture holds no frames: it counts as ended.
  capture_ = ScreenCapturePipelineState{ScreenCapturePipelineFailed{"gone"}};
  scheduler_.advance(CompanionMemoryReturn::kSettleDelay);
  EXPECT_EQ(releases_, 1);
  EXPECT_EQ(base::LargeBufferPool::shared().retainedBufferCount(), 0u);
}

}  // namespace
}  // namespace tandrel::app
