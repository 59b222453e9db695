// Keeps the screens black for the companion's curtain and restores them when
// the companion lets go or dies. Started by the companion; see
// curtain_keeper.h for the arguments and what it reports.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/x11_gamma/curtain_keeper.h"

int main(int argc, char** argv) {
  tandrel::platform::x11::CurtainKeeperOptions options;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--display" && index + 1 < argc) {
      options.displayName = argv[++index];
    } else if (argument == "--state" && index + 1 < argc) {
      options.stateFile = argv[++index];
    } else if (argument == "--restore-only") {
      options.restoreOnly = true;
    } else {
      std::fprintf(stderr, "usage: %s --display NAME --state FILE [--restore-only]\n", argv[0]);
      return 2;
    }
  }
  if (options.stateFile.empty()) {
    std::fprintf(stderr, "%s: --state is required\n", argv[0]);
    return 2;
  }
  return tandrel::platform::x11::runCurtainKeeper(options, STDIN_FILENO, STDOUT_FILENO);
}
