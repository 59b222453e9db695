#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tandrel::ui {

// "Expires in m:ss · works once" for the whole seconds left; below one
// second (or not a number) it reads 0:00.
std::string pairingQRExpiryText(double secondsLeft);
std::string pairingQRExpiryText(std::chrono::system_clock::time_point expiresAt,
                                std::chrono::system_clock::time_point now);

// The code's characters joined by single blanks, so a screen reader spells
// the digits: "123456" becomes "1 2 3 4 5 6".
std::string codeAccessibilityLabel(std::string_view code);

}  // namespace tandrel::ui
