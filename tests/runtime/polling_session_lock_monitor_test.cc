// The lock monitor on virtual time, with readings the test sets.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/base/clock_recording_executor.h"
#include "fakes/base/held_executor.h"
#include "runtime/polling_session_lock_monitor.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;

// Answers each poll with whatever the test last put in `reading` and counts the calls, so
// `readCount` shows how many polls really reached the reader. Until the test sets it, the answer
// is nullopt, the unknown state.
class SetReading final : public CompanionSessionLockReading {
 public:
  std::optional<bool> currentSessionLockState() override {
    ++readCount;
    return reading;
  }
  std::optional<bool> reading;
  int readCount = 0;
};

class PollingSessionLockMonitorTest : public ::testing::Test {
 protected:
  PollingSessionLockMonitorTest() {
    // The no-op deleter makes a shared_ptr that owns nothing: the queue belongs to the scheduler,
    // and a default deleter would free it a second time.
    monitor_ = PollingSessionLockMonitor::create(main_, {&readerQueue_, [](base::Executor*) {}}, reader_);
    monitor_->setChangeHandler([this](bool isLocked) {
      EXPECT_TRUE(main_.isCurrent());
      reports_.push_back(isLocked);
    });
  }

  // Stays ahead of the executors, which are references obtained from it. Members are destroyed in
  // reverse order, so the monitor goes before the scheduler.
  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_ = scheduler_.makeExecutor();
  base::ManualExecutor::Scope onMain_{main_};  // the test body calls as the runtime would
  base::ManualExecutor& readerQueue_ = scheduler_.makeExecutor();
  std::shared_ptr<SetReading> reader_ = std::make_shared<SetReading>();
  std::shared_ptr<PollingSessionLockMonitor> monitor_;
  std::vector<bool> reports_;
};

TEST_F(PollingSessionLockMonitorTest, ReportsEachNewKnownState) {
  reader_->reading = false;
  monitor_->start();
  // A second start while running must add no second loop; otherwise the counts below would come
  // out higher than 1 and 2.
  monitor_->start();
  EXPECT_EQ(reader_->readCount, 0);  // read on the reader's queue, not inside start
  scheduler_.runUntilIdle();
  EXPECT_EQ(reader_->readCount, 1);
  EXPECT_EQ(reports_, std::vector{false});
  EXPECT_EQ(monitor_->isLocked(), false);

  scheduler_.advance(PollingSessionLockMonitor::kPollInterval);
  EXPECT_EQ(reader_->readCount, 2);  // one polling loop
  EXPECT_EQ(reports_, std::vector{false});

  reader_->reading = std::nullopt;  // unknown keeps the state
  scheduler_.advance(1s);
  EXPECT_EQ(monitor_->isLocked(), false);
  reader_->reading = true;
  scheduler_.advance(1s);
  reader_->reading = std::nullopt;
  scheduler_.advance(1s);
  reader_->reading = true;
  scheduler_.advance(1s);
  // The second true after an unknown reading is not news: a reading is compared with the last
  // known state, not with the last answer.
  EXPECT_EQ(reports_, (std::vector{false, true}));
  EXPECT_EQ(reader_->readCount, 6);
}

TEST_F(PollingSessionLockMonitorTest, StopEndsPollingAndForgets) {
  reader_->reading = true;
  monitor_->start();
  scheduler_.runUntilIdle();
  monitor_->stop();
  EXPECT_EQ(monitor_->isLocked(), std::nullopt);
  // Long enough for a leftover poll timer to fire and raise the count above 1.
  scheduler_.advance(10s);
  EXPECT_EQ(reader_->readCount, 1);

  monitor_->start();
  scheduler_.runUntilIdle();
  EXPECT_EQ(reports_, (std::vector{true, true}));  // reported afresh
}

TEST_F(PollingSessionLockMonitorTest, ReadingInFlightAtStopIsDropped) {
  testing::HeldExecutor heldReader;
  auto monitor = PollingSessionLockMonitor::create(main_, {&heldReader, [](base::Executor*) {}}, reader_);
  monitor->setChangeHandler([this](bool isLocked) { reports_.push_back(isLocked); });
  reader_->reading = true;
  monitor->start();
  heldReader.release();  // read, the result on its way to the main executor
  // The result is queued on main_, which runs only when the scheduler does, so this stop comes
  // before its delivery.
  monitor->stop();
  scheduler_.advance(5s);
  // Would run a read queued after the stop; the count of 1 shows there was none.
  heldReader.release();
  EXPECT_EQ(reader_->readCount, 1);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(monitor->isLocked(), std::nullopt);
  EXPECT_FALSE(monitor->isRunning());
}

TEST_F(PollingSessionLockMonitorTest, PollsOnTheContinuousClock) {
  // A suspend must not stretch the wait for the first reading after resume.
  testing::ClockRecordingExecutor recordingMain(main_);
  auto monitor = PollingSessionLockMonitor::create(recordingMain, {&readerQueue_, [](base::Executor*) {}}, reader_);
  reader_->reading = false;
  monitor->start();
  scheduler_.runUntilIdle();
  scheduler_.advance(PollingSessionLockMonitor::kPollInterval);
  monitor->stop();
  using Request = testing::ClockRecordingExecutor::Request;
  const Request poll{PollingSessionLockMonitor::kPollInterval, testing::ClockRecordingExecutor::Clock::continuous};
  // Two polls lead to two waits. Comparing the whole list also catches an extra timer or one on
  // another clock.
  EXPECT_EQ(recordingMain.requests(), (std::vector<Request>{poll, poll}));
}

}  // namespace
}  // namespace tandrel::runtime
