#pragma once

#include <cstdint>
#include <functional>
#include <set>

namespace tandrel::runtime {

// What the runtime uses of the screen capture pipeline. Called on the
// runtime's main executor; completions run there too.
class ScreenCapturePipeline {
 public:
  using Completion = std::function<void()>;

  virtual ~ScreenCapturePipeline() = default;

  // Stops the display stream and the encoder and returns to idle; never
  // fails. `completion` runs once, when that is done.
  virtual void stop(Completion completion) = 0;

  // Windows (window-server numbers) left out of every capture started from
  // now on; a running capture is not changed.
  virtual void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) = 0;
};

}  // namespace tandrel::runtime
