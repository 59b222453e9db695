// Stands in for the app around a relaunch.
//   relaunch_subject launch ARG...  sets itself up as the app does (termination
//     signals blocked, SIGPIPE ignored, a stray descriptor open), waits until
//     its stdin ends (so the test can replace the executable first), asks for
//     a relaunch of its own executable with "report" and ARG..., prints
//     "relaunch started" or "relaunch refused" and exits.
//   relaunch_subject report FILE ARG...  writes its self-report and its build
//     version to FILE (through a temp file, so a reader never sees half).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/relaunch_after_exit.h"
#include "support/process_self_report.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "launch") == 0) {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::vector<std::string> extra{"report"};
    for (int i = 2; i < argc; ++i) extra.emplace_back(argv[i]);
    const bool started = tandrel::platform::process::relaunchAfterExit(extra);
    std::printf("relaunch %s\n", started ? "started" : "refused");
    return started ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "report") == 0) {
    const std::string path = argv[2];
    // Described before the report file is open, so it lists only what came in.
    const std::string description = tandrel::testing::describeThisProcess(argc, argv);
    std::ofstream(path + ".tmp") << description << "version " << TANDREL_SUBJECT_VERSION << "\n";
    std::rename((path + ".tmp").c_str(), path.c_str());
    return 0;
  }
  return 2;
}
