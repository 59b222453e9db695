#pragma once

namespace tandrel::app {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and in every
// thread it starts later, and returns a signalfd that reads them
// (close-on-exec, non-blocking); -1 with errno set when it cannot be made.
// Call before any thread starts, so only the descriptor sees them.
int blockStopSignals();

}  // namespace tandrel::app
