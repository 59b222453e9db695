#pragma once

#include <chrono>
#include <cstdint>

namespace tandrel::base {

// A point in wall-clock time. Two wire conventions exist: secure messages
// count seconds since 2001-01-01 00:00:00 UTC as a double; plain handshake
// messages count milliseconds since 1970 (a fraction is allowed).
using Date = std::chrono::system_clock::time_point;

inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

double secondsSince2001(Date date);
Date dateFromSecondsSince2001(double seconds);
double millisecondsSince1970(Date date);
Date dateFromMillisecondsSince1970(double milliseconds);

}  // namespace tandrel::base
