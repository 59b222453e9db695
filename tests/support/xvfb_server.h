#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

// A private Xvfb on a display number the server picks itself (-displayfd),
// with -noreset so the server keeps its state between clients. Ended when
// the object dies. Never touches the caller's DISPLAY.
class XvfbServer {
 public:
  XvfbServer(XvfbServer&& other) noexcept;
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    std::vector<std::string> extraArguments;  // e.g. "-extension", "XTEST"
  };

  XvfbServer() : XvfbServer(Options{}) {}
  explicit XvfbServer(Options options);
  // Xorg with the dummy video driver instead: 16 outputs DUMMY0..DUMMY15
  // with real CRTCs and gamma ramps, DUMMY0 connected. Needs root.
  static XvfbServer xorgDummy(const std::string& workFolder);
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer();

  bool started() const { return displayName_.has_value(); }
  // ":N"; only when started.
  const std::string& displayName() const { return *displayName_; }
  // The server's process, for tests that stop or kill it.
  pid_t pid() const { return pid_; }
  // Why it did not start.
  const std::string& failure() const { return failure_; }
  // Runs a shell command with DISPLAY set to this server; its exit status.
  int run(const std::string& command, std::string* output = nullptr) const;

 private:
  struct Command {
    std::vector<std::string> argv;
  };
  explicit XvfbServer(Command command);
  void start(std::vector<std::string> arguments);
  // One server, with its display once it reported one.
  void launch(std::vector<std::string> arguments);
  // Ends the server, if there is one.
  void stop();

  pid_t pid_ = -1;
  std::optional<std::string> displayName_;
  std::string failure_;
};

}  // namespace tandrel::testing

// Skips the test when Xvfb is missing or does not start.
#define TANDREL_REQUIRE_XVFB(server)                                                   \
  do {                                                                                \
    if (!::tandrel::testing::hasTool("Xvfb")) GTEST_SKIP() << "needs Xvfb on PATH";   \
    if (!(server).started()) GTEST_SKIP() << "Xvfb did not start: " << (server).failure(); \
  } while (0)
