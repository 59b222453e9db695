#include "base/beat.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tandrel::base {
namespace {

using namespace std::chrono_literals;

// The next beat is a whole multiple of the period at least half a period
// away: right after a beat it is the following one, so the period holds.
TEST(Beat, IsTheFirstMultipleOfThePeriodAtLeastHalfAPeriodAway) {
  const struct {
    const char* description;
    std::chrono::nanoseconds now;
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds beat;
  } cases[] = {
      {"on a beat: the next one", 7s, 1s, 8s},
      {"just after a beat", 7s + 3ms, 1s, 8s},
      {"half a period before one: that one", 7s + 500ms, 1s, 8s},
      {"less than half a period before one: the one after", 7s + 500ms + 1ns, 1s, 9s},
      {"five-second beats", 12s, 5s, 15s},
      {"five-second beats, late in a period", 13s, 5s, 20s},
      {"from zero", 0s, 2s, 2s},
      {"no period: now", 9s, 0s, 9s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(nextBeat(c.now, c.period), c.beat);
  }
}

}  // namespace
}  // namespace tandrel::base
