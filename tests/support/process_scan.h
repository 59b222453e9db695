#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tandrel::testing {

// Every process whose environment holds `entry` ("NAME=value"): how a test
// finds the copies it started that are no longer its children, such as a
// relaunched app.
std::vector<pid_t> processesWith(const std::string& entry);

// Sends SIGTERM, later SIGKILL, to every process with `entry` until none
// is left (bounded, about 5 s).
void endProcessesWith(const std::string& entry);

}  // namespace tandrel::testing
