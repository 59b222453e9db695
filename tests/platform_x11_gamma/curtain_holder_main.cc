// Blanks the screens through the real backend, says so, and waits to be
// killed: the keeper must then restore the screens on its own.

#include <unistd.h>

#include <cstdio>
#include <variant>

#include "platform/x11_gamma/gamma_curtain_backend.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KEEPER DISPLAY STATE\n", argv[0]);
    return 2;
  }
  auto backend = tandrel::platform::x11::makeGammaCurtainBackend({argv[1], argv[2], argv[3]});
  const auto result = backend->blank();
  if (!std::holds_alternative<tandrel::runtime::CurtainBackend::Blanked>(result)) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("blanked\n");
  std::fflush(stdout);
  for (;;) pause();
}
