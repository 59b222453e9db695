#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "runtime/screen_capture_pipeline.h"

namespace tandrel::testing {

// Records what the runtime asks of the capture pipeline; a stop completes
// at once. Main executor only.
class FakeScreenCapturePipeline final : public runtime::ScreenCapturePipeline {
 public:
  void stop(Completion completion) override {
    ++stopCount_;
    if (completion) completion();
  }
  void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) override {
    excludedWindowIDAssignments_.push_back(std::move(windowIDs));
  }

  int stopCount() const { return stopCount_; }
  const std::vector<std::set<std::uint32_t>>& excludedWindowIDAssignments() const {
    return excludedWindowIDAssignments_;
  }

 private:
  int stopCount_ = 0;
  std::vector<std::set<std::uint32_t>> excludedWindowIDAssignments_;
};

}  // namespace tandrel::testing
