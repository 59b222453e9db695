// The built executable as a command-line tool, each row checked for its
// exit code and its JSON through jq, texts byte for byte.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/private_companion_copy.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSocketName = "com.quillfen.tandrel.companion.control";

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_TOOL("jq");
    for (const char* folder : {"config", "data", "run", "home"}) {
      std::filesystem::create_directories(temp_.path() / folder);
      std::filesystem::permissions(temp_.path() / folder, std::filesystem::perms::owner_all);
    }
    installPrivateCopy();
  }

  // A copy of the app under a name of this test's own, with its bundle
  // information beside it: copies that other tests run at the same time
  // have another name, so they never count as a running copy here.
  void installPrivateCopy() { executable_ = installPrivateCompanionCopy(TANDREL_COMPANION, temp_.path() / "prefix"); }

  std::filesystem::path runtimeDir() const { return temp_.path() / "run"; }
  std::filesystem::path autostartEntry() const {
    return temp_.path() / "config/autostart/com.quillfen.tandrel.companion.desktop";
  }

  // The executable with a clean environment of the test's own folders.
  CommandResult run(const std::string& arguments, const std::string& extraEnvironment = {}) {
    auto out = temp_.path() / "out.json";
    std::string command = "env -i PATH=/usr/bin:/bin HOME=" + (temp_.path() / "home").string() +
                          " XDG_CONFIG_HOME=" + (temp_.path() / "config").string() +
                          " XDG_DATA_HOME=" + (temp_.path() / "data").string() +
                          " XDG_RUNTIME_DIR=" + runtimeDir().string() + " " + extraEnvironment + " " +
                          executable_.string() + " " + arguments + " >" + out.string() + " 2>/dev/null";
    CommandResult result;
    result.exitCode = runShell(command);
    result.output = readFile(out);
    return result;
  }

  // The app itself, on `xvfb`, with its control socket in `runtime` and the
  // rest of its state in a home of its own; none when its socket did not
  // appear within 10 s. Its log goes to app.log.
  std::unique_ptr<ChildProcess> startApp(const XvfbServer& xvfb, const std::filesystem::path& runtime,
                                         const std::vector<std::string>& arguments) {
    const auto home = temp_.path() / ("home-of-" + runtime.filename().string());
    for (const auto& folder : {runtime, home, home / "secrets"}) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> command{"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                     "DISPLAY=" + xvfb.displayName(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_STATE_HOME=" + (home / "state").string(),
                                     "TANDREL_SECRET_STORE_DIR=" + (home / "secrets").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                     executable_.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto app = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, (temp_.path() / "app.log").string()});
    const auto socket = runtime / kSocketName;
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(socket)) {
      ADD_FAILURE() << "the app's socket did not appear: " << readFile(temp_.path() / "app.log");
      return nullptr;
    }
    return app;
  }

  // Whether jq's filter holds for the output (exactly one JSON value).
  bool jq(const CommandResult& result, const std::string& filter) {
    auto file = temp_.path() / "jq-input.json";
    std::ofstream(file) << result.output;
    // The filter goes through a file: texts may hold quote marks.
    auto program = temp_.path() / "filter.jq";
    std::ofstream(program) << "length == 1 and (.[0] | " << filter << ")";
    return runShell("jq -e -s -f " + program.string() + " " + file.string() + " >/dev/null") == 0;
  }

  // A running copy's socket with a fixed reply to `request` ("--status" or
  // "--pairing").
  std::unique_ptr<ChildProcess> startPeer(const std::string& request, const std::string& reply) {
    auto peer = std::make_unique<ChildProcess>(
        std::vector<std::string>{TANDREL_CONTROL_SOCKET_PEER, "--socket", (runtimeDir() / kSocketName).string(),
                                 request, reply},
        ChildProcess::Options{true, {}});
    EXPECT_TRUE(peer->waitForLine("ready", 10s));
    return peer;
  }

  TempDir temp_;
  std::filesystem::path executable_;  // the private copy
};

constexpr const char* kAlwaysPresent =
    R"(["accessibility","capabilities","launchAtLogin","pairedClientCount","port","screenRecording",)"
    R"("serviceEnabled","tailnetAddress","tailnetAddresses","version"])";

TEST_F(CommandLine, UsageErrorsExit64NamingTheOption) {
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"--bogus", "Unknown option --bogus. Use --status, --enable-launch-at-login or --pairing-qr."},
      {"--screen-recording-probe --status",
       "Unknown option --screen-recording-probe. Use --status, --enable-launch-at-login or --pairing-qr."},
      {"--pairing-qr --status", "--pairing-qr runs alone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto result = run(c.arguments);
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.output, std::string(R"({"error":"unknownOption","message":")") + c.message + "\"}\n");
  }
}

TEST_F(CommandLine, StatusPrintsOneObjectWithTheAlwaysPresentKeys) {
  auto result = run("--status x --status");
  EXPECT_EQ(result.exitCode, 0);
  // Nothing runs: the count is 0; nothing else conditional is there.
  EXPECT_TRUE(jq(result, std::string("(keys - [\"streamingClientCount\"]) == (") + kAlwaysPresent +
                             " | sort) and .streamingClientCount == 0 and .launchAtLogin == \"Disabled\""
                             " and .capabilities == [\"pairing-qr\",\"self-restart\"] and .pairedClientCount == 0"
                             " and .screenRecording == \"required\""))
      << result.output;
  EXPECT_EQ(result.output.back(), '\n');
}

TEST_F(CommandLine, StatusFromARunningCopyAndItsRecordedStream) {
  auto peer = startPeer("--status", R"({"streamingClientCount":1,"screenRecordingActive":false})");
  auto result = run("--status");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(jq(result, ".streamingClientCount == 1 and (has(\"restartPending\") | not)")) << result.output;
}

TEST_F(CommandLine, EnablingLaunchAtLoginWritesAValidEntryOnce) {
  auto result = run("--enable-launch-at-login");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(jq(result, ".launchAtLogin == \"Enabled\" and (has(\"error\") | not)")) << result.output;
  ASSERT_TRUE(std::filesystem::exists(autostartEntry()));
  if (hasTool("desktop-file-validate")) {
    std::string problems;
    EXPECT_EQ(runShell("desktop-file-validate " + autostartEntry().string() + " 2>&1", &problems), 0) << problems;
  }
  struct stat before {};
  ASSERT_EQ(::stat(autostartEntry().c_str(), &before), 0);
  auto again = run("--enable-launch-at-login --status");
  EXPECT_EQ(again.exitCode, 0);
  struct stat after {};
  ASSERT_EQ(::stat(autostartEntry().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // already enabled: untouched
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(CommandLine, EnablingFailsWhereTheAutostartFolderIsAFile) {
  std::ofstream(temp_.path() / "config/autostart") << "not a folder";  // root ignores modes, not this
  auto result = run("--enable-launch-at-login");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(jq(result, "(.error | type) == \"string\" and .launchAtLogin == \"Disabled\"")) << result.output;
}

TEST_F(CommandLine, PairingQRWithNothingRunningSaysHowToStartIt) {
  auto result = run("--pairing-qr");
  EXPECT_EQ(result.exitCode, 1);
  std::error_code error;
  auto executable = std::filesystem::canonical(executable_, error);
  EXPECT_EQ(result.output, "{\"error\":\"notRunning\",\"message\":\"Tandrel Companion isn't running. Open it with `\\\"" +
                               executable.string() + "\\\"`, then run --pairing-qr again.\"}\n");
}

TEST_F(CommandLine, PairingQRGivesTheLastStartingReplyAfterItsDeadline) {
  auto peer = startPeer("--pairing", R"({"error":"starting","message":"Still starting.","extra":1})");
  auto begin = std::chrono::steady_clock::now();
  auto result = run("--pairing-qr --pairing-qr");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 19s);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, "{\"error\":\"starting\",\"message\":\"Still starting.\"}\n");
}

TEST_F(CommandLine, PairingQRFromOutsideTheRunningCopysFolderIsOutdatedInstance) {
  // Another copy of the app runs, serving its socket in another runtime
  // folder: this one finds the process but no socket, and gives up after
  // 20 s.
  if (!hasTool("Xvfb")) GTEST_SKIP() << "needs Xvfb on PATH";
  XvfbServer xvfb;
  ASSERT_TRUE(xvfb.started()) << xvfb.failure();
  auto other = startApp(xvfb, temp_.path() / "other-run", {});
  ASSERT_TRUE(other);
  auto result = run("--pairing-qr");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(jq(result, ".error == \"outdatedInstance\" and .message == \"Tandrel Companion is running an older "
                         "version without --pairing-qr. Quit and reopen it so it runs this version. Over SSH, run "
                         "this command with the desktop session's XDG_RUNTIME_DIR so it reaches that session.\""))
      << result.output;
}

TEST_F(CommandLine, TheAppStartsWithoutOptionsAndAnswersOnItsSocket) {
  if (!hasTool("Xvfb")) GTEST_SKIP() << "needs Xvfb on PATH";
  XvfbServer xvfb;
  ASSERT_TRUE(xvfb.started()) << xvfb.failure();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--"}, std::vector<std::string>{"x"}}) {
    SCOPED_TRACE(arguments.empty() ? "none" : arguments.front());
    auto app = startApp(xvfb, runtimeDir(), arguments);
    ASSERT_TRUE(app);
    // The status comes from the running copy: its count is there.
    auto status = run("--status");
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_TRUE(jq(status, ".streamingClientCount == 0")) << status.output;

    // A copy started again without options defers to it and exits 0
    // before it builds anything; the running copy is asked for its menu.
    auto again = run("");
    EXPECT_EQ(again.exitCode, 0);
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
      asked = readFile(temp_.path() / "app.log").find("Another copy was started: showing the menu.") != std::string::npos;
      if (!asked) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(asked) << readFile(temp_.path() / "app.log");
    EXPECT_EQ(app->terminate(), 0);
  }
}

TEST_F(CommandLine, ScreenRecordingProbePrintsNothing) {
  auto without = run("--screen-recording-probe");
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_EQ(without.output, "");

  if (!hasTool("Xvfb")) GTEST_SKIP() << "needs Xvfb on PATH";
  XvfbServer xvfb;
  ASSERT_TRUE(xvfb.started()) << xvfb.failure();
  auto granted = run("--screen-recording-probe", "DISPLAY=" + xvfb.displayName());
  EXPECT_EQ(granted.exitCode, 0);
  EXPECT_EQ(granted.output, "");

  ::kill(xvfb.pid(), SIGSTOP);  // a server that no longer answers
  auto stopped = run("--screen-recording-probe", "DISPLAY=" + xvfb.displayName());
  ::kill(xvfb.pid(), SIGCONT);
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_EQ(stopped.output, "");
}

}  // namespace
}  // namespace tandrel::testing
