/*
 * Turns three stop signals into reads on a descriptor: while blocked they stay pending instead of
 * ending the process, until someone reads them.
 */
#include "shell/linux/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace tandrel::app {

int blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace tandrel::app
