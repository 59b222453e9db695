/*
 * Checks the texts beside a pairing code: the countdown, from seconds or from two dates, and the
 * spoken form of the code.
 */
#include "ui/core/pairing_qr_texts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tandrel::ui {
namespace {

TEST(PairingQRTextsTest, ExpiryCountsWholeSecondsLeftAndStopsAtZero) {
  // Fractions are cut, not rounded, so 59.9 gives 0:59 and 0.999 gives 0:00. Negative values and
  // NaN stop at 0:00, and minutes run past an hour: 3600 is 60:00.
  const std::pair<double, const char*> cases[] = {
      {299, "4:59"}, {65, "1:05"}, {60, "1:00"}, {59.9, "0:59"}, {1, "0:01"}, {0.999, "0:00"},
      {0.4, "0:00"}, {-5, "0:00"}, {std::nan(""), "0:00"}, {3600, "60:00"}, {-INFINITY, "0:00"},
  };
  for (const auto& [seconds, clock] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(pairingQRExpiryText(seconds), std::string("Expires in ") + clock + " \xC2\xB7 works once");
  }
  // Infinity has no clock value to compare, so only the start of the text is checked.
  EXPECT_EQ(pairingQRExpiryText(INFINITY).rfind("Expires in ", 0), 0u);
}

TEST(PairingQRTextsTest, ExpiryFromDatesFloorsTheDifference) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // 299,999 ms is 299.999 s, cut to 299, which is 4 × 60 + 59; rounding would show 5:00.
  EXPECT_EQ(pairingQRExpiryText(now + std::chrono::milliseconds(299'999), now),
            "Expires in 4:59 \xC2\xB7 works once");
  EXPECT_EQ(pairingQRExpiryText(now - std::chrono::seconds(1), now), "Expires in 0:00 \xC2\xB7 works once");
}

TEST(PairingQRTextsTest, CodeLabelSeparatesEveryCharacterByOneBlank) {
  EXPECT_EQ(codeAccessibilityLabel("123456"), "1 2 3 4 5 6");
  EXPECT_EQ(codeAccessibilityLabel(""), "");
  EXPECT_EQ(codeAccessibilityLabel("7"), "7");
  // A character is a code point, not a byte.
  EXPECT_EQ(codeAccessibilityLabel("1\xC2\xB7" "2"), "1 \xC2\xB7 2");
}

}  // namespace
}  // namespace tandrel::ui
