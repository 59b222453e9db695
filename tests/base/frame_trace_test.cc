#include "base/frame_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "fakes/base/captured_log.h"

namespace tandrel::base {
namespace {

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The switch is read once per process, and each test runs in its own.
TEST(FrameTrace, LogsEachWrittenFrameOnceWithTheStepsItReached) {
  ::setenv("TANDREL_FRAME_TRACE", "1", 1);
  ASSERT_TRUE(FrameTrace::enabled());
  testing::CapturedCategoryLog log("frame-trace");
  const std::int64_t frame = steadyNanoseconds() - 1'000'000;
  const std::int64_t replaced = frame + 16'000'000;
  FrameTrace::mark(frame, FrameStep::read);
  FrameTrace::mark(replaced, FrameStep::read);
  FrameTrace::mark(frame, FrameStep::encoded);
  EXPECT_TRUE(log.lines().empty());
  FrameTrace::mark(frame, FrameStep::written);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0].message;
  EXPECT_TRUE(std::regex_match(
      line, std::regex("frame " + std::to_string(frame) + ": read [0-9.]+ encoded [0-9.]+ written [0-9.]+")))
      << line;
  // Once written the frame is forgotten: a late mark starts it afresh.
  FrameTrace::mark(frame, FrameStep::written);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(std::regex_match(log.lines()[1].message, std::regex("frame [0-9]+: written [0-9.]+")))
      << log.lines()[1].message;
}

}  // namespace
}  // namespace tandrel::base
