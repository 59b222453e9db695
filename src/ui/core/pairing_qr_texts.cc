/*
 * Formats the texts that go with a pairing code: the remaining time and a label for screen
 * readers.
 */
#include "ui/core/pairing_qr_texts.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tandrel::ui {

std::string pairingQRExpiryText(double secondsLeft) {
  long long seconds = 0;
  // The comparison is false for NaN, which counts as expired.
  if (secondsLeft >= 1.0) {
    // Rounds down, so 125.9 becomes 125 and reads 2:05. Minutes don't roll over into hours: 3600
    // reads 60:00.
    const double whole = std::floor(secondsLeft);
    // Converting a double that long long can't hold is undefined, so huge values and infinity are
    // capped before the cast.
    seconds = whole >= static_cast<double>(std::numeric_limits<long long>::max() / 2)
                  ? std::numeric_limits<long long>::max() / 2
                  : static_cast<long long>(whole);
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "Expires in %lld:%02lld \u00B7 works once", seconds / 60, seconds % 60);
  return buffer;
}

std::string pairingQRExpiryText(std::chrono::system_clock::time_point expiresAt,
                                std::chrono::system_clock::time_point now) {
  // A time already past gives a negative number, which reads as 0:00.
  return pairingQRExpiryText(std::chrono::duration<double>(expiresAt - now).count());
}

std::string codeAccessibilityLabel(std::string_view code) {
  std::string label;
  for (std::size_t index = 0; index < code.size();) {
    // One character is a lead byte and its continuation bytes.
    std::size_t end = index + 1;
    while (end < code.size() && (static_cast<unsigned char>(code[end]) & 0xC0) == 0x80) ++end;
    // Puts the blank before every character but the first, so none trails.
    if (!label.empty()) label += ' ';
    label.append(code.substr(index, end - index));
    index = end;
  }
  return label;
}

}  // namespace tandrel::ui
