/*
 * Adds user and system CPU time into seconds, either from a filled rusage or from one fetched for
 * the given scope.
 */
#pragma once

#include <sys/resource.h>

namespace tandrel::bench {

inline double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF, RUSAGE_THREAD or RUSAGE_CHILDREN.
inline double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return cpuSeconds(usage);
}

}  // namespace tandrel::bench
