// Serves a control socket with fixed replies, for tests that need the
// server in a process of its own (kill -9, another copy, the command line).
//
//   tandrel_control_socket_peer --socket PATH [--status JSON] [--pairing JSON]
//                               [--deadline-ms N]
// Prints "ready" once serving, "busy" when another copy holds the socket,
// then serves until SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/companion_control_server.h"
#include "platform/asio/asio_executor.h"
#include "platform/control/unix_control_socket.h"

using namespace tandrel;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only the watcher takes it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  platform::UnixControlSocketOptions options;
  std::string status = R"({"streamingClientCount":0,"screenRecordingActive":true})";
  std::string pairing = R"({"error":"starting","message":"still starting"})";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--socket") options.path = argv[i + 1];
    if (name == "--status") status = argv[i + 1];
    if (name == "--pairing") pairing = argv[i + 1];
    if (name == "--deadline-ms") options.requestDeadline = std::chrono::milliseconds(std::stoi(argv[i + 1]));
  }

  // The main executor is a strand of its own io_context run by this thread.
  asio::io_context mainContext;
  platform::AsioStrandExecutor mainExecutor(mainContext);
  platform::IoThreadPool io(2);
  platform::UnixControlSocketTransport transport(io.context(), mainExecutor, options);
  auto server = app::CompanionControlServer::start(transport, [&](app::CompanionControlRequest request) {
    switch (request) {
      case app::CompanionControlRequest::status:
        return status;
      case app::CompanionControlRequest::pairingQR:
        return pairing;
      case app::CompanionControlRequest::showMenu:
        std::puts("showMenu");
        std::fflush(stdout);
        return std::string();
    }
    return std::string();
  });
  std::puts(server ? "ready" : "busy");
  std::fflush(stdout);
  if (!server) return 3;

  // SIGTERM stops the loop; the socket file goes with the server.
  std::thread watcher([&] {
    int received = 0;
    sigwait(&signals, &received);
    mainContext.stop();
  });
  watcher.detach();
  auto guard = asio::make_work_guard(mainContext);
  mainContext.run();
  server->invalidate();
  return 0;
}
