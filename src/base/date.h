#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

// The internet date-time in UTC with whole seconds (the fraction dropped),
// e.g. "2026-03-01T12:00:05Z".
std::string internetDateTime(Date date);

}  // namespace tandrel::base
