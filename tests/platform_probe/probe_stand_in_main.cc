// Answers like the companion in probe mode, as TANDREL_PROBE_STAND_IN says:
// "grant" exits 0, "deny" 1, "abort" dies of a signal, "hang" never exits.
// Before that it reports itself to the file TANDREL_PROBE_REPORT.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/process_self_report.h"

int main(int argc, char** argv) {
  if (const char* reportPath = std::getenv("TANDREL_PROBE_REPORT")) {
    // Described before the report file is open, so it lists only what came in.
    const std::string description = tandrel::testing::describeThisProcess(argc, argv);
    std::ofstream(reportPath) << description;
  }
  if (argc != 2 || std::strcmp(argv[1], "--screen-recording-probe") != 0) return 2;
  const char* mode = std::getenv("TANDREL_PROBE_STAND_IN");
  if (mode == nullptr) return 3;
  if (std::strcmp(mode, "grant") == 0) return 0;
  if (std::strcmp(mode, "deny") == 0) return 1;
  if (std::strcmp(mode, "abort") == 0) std::abort();
  if (std::strcmp(mode, "hang") == 0) {
    for (;;) pause();
  }
  return 4;
}
