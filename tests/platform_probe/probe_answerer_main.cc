// Answers a probe as the companion does: the screen-capture check of this
// process, as exit status 0 (granted) or 1.
#include <cstring>

#include "platform/x11_permission/x11_permission_backend.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--screen-recording-probe") != 0) return 2;
  return tandrel::platform::x11::checkScreenCaptureAccess() ? 0 : 1;
}
