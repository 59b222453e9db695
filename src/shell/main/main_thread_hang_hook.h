#pragma once

#include <string>
#include <vector>

// Built only into tandrel-companion-hang-hook, the watchdog's test build:
// SIGUSR2 makes the main loop block the main thread.
namespace tandrel::app::hang_hook {

// Blocks SIGUSR2 in the calling thread and every thread it starts later and
// returns a signalfd that reads it; call before any thread starts.
int blockHangSignal();

// Answers each SIGUSR2 read from `descriptor` on the Qt main loop by
// blocking the main thread for the milliseconds the signal carries
// (sigqueue; a plain kill blocks for 60 s). Logs "hang hook ready in
// process PID" first. Needs the GUI application.
void answerHangSignals(int descriptor);

// The watchdog's tracer of the test build: with TANDREL_TEST_GDB_TRACER
// set, gdb's form even where eu-stack is installed; with
// TANDREL_TEST_HANGING_TRACER, a gdb that attaches and never ends; else the
// default. TANDREL_TEST_HANG_SPIN makes the hook spin instead of sleeping.
std::vector<std::string> tracerFromEnvironment();

}  // namespace tandrel::app::hang_hook
