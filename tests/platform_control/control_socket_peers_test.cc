// The control socket served by a process of its own, with real clients:
// Python, socat, jq on the replies, and a client of another uid.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/companion_second_copy.h"
#include "platform/control/unix_control_socket.h"
#include "support/child_process.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

using app::CompanionControlSendFailure;
using testing::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kStatus = R"({"screenRecordingActive":true,"streamingClientCount":2,"path":"a/b"})";

// A Python client: for each identifier, connects, sends it and prints the
// reply's length and text, or "closed" when the stream ends first. Errors
// go to the output too, so that a failing case shows them.
constexpr const char* kPythonClient = R"(
import socket, struct, sys
for identifier in sys.argv[2:]:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(sys.argv[1])
    data = b''
    try:
        s.sendall(struct.pack('>i', int(identifier)))
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, BrokenPipeError):  # closed with the request unread
        pass
    if len(data) < 4:
        print('closed')
    else:
        (length,) = struct.unpack('>I', data[:4])
        print(length, data[4:].decode())
)";

class ControlSocketPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_TOOL("/usr/bin/python3");
    socket_ = dir_.path() / "com.quillfen.tandrel.companion.control";
    script_ = dir_.path() / "client.py";
    std::ofstream(script_) << kPythonClient;
  }

  std::unique_ptr<ChildProcess> startPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TANDREL_CONTROL_SOCKET_PEER, "--socket", socket_.string(), "--status", kStatus};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<ChildProcess>(argv, ChildProcess::Options{true, {}});
    return peer;
  }

  // The system interpreter: a per-user one may not be reachable for uid 65534.
  std::string python(const std::string& identifiers, const std::string& prefix = {}) {
    std::string out;
    testing::runShell(prefix + "/usr/bin/python3 " + script_.string() + " " + socket_.string() + " " + identifiers +
                          " 2>&1",
                      &out);
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path script_;
};

TEST_F(ControlSocketPeers, RepliesByIdentifierToPythonAndSocat) {
  auto peer = startPeer();
  ASSERT_TRUE(peer->waitForLine("ready", 10s));

  struct stat status {};
  ASSERT_EQ(::stat(socket_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(python("0 3 1"), std::string("0 \n0 \n") + std::to_string(std::strlen(kStatus)) + " " + kStatus + "\n");

  TANDREL_REQUIRE_TOOL("socat");
  TANDREL_REQUIRE_TOOL("jq");
  std::string out;
  EXPECT_EQ(testing::runShell("printf '\\000\\000\\000\\001' | socat -t 5 - UNIX-CONNECT:" + socket_.string() +
                                  " | tail -c +5 | jq -c '[.streamingClientCount, .screenRecordingActive, .path]'",
                              &out),
            0);
  EXPECT_EQ(out, "[2,true,\"a/b\"]\n");
}

TEST_F(ControlSocketPeers, ClientOfAnotherUserIsClosedWithoutReply) {
  TANDREL_REQUIRE_ROOT_FOR("a client of another uid");
  TANDREL_REQUIRE_TOOL("setpriv");
  auto peer = startPeer();
  ASSERT_TRUE(peer->waitForLine("ready", 10s));
  // Reachable for the test only: the folder and socket opened to everyone.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(socket_, std::filesystem::perms::all);
  std::filesystem::permissions(script_, std::filesystem::perms::all);

  EXPECT_EQ(python("1", "setpriv --reuid=65534 --regid=65534 --clear-groups "), "closed\n");
  EXPECT_EQ(python("0"), "0 \n");  // still serving its own user
}

TEST_F(ControlSocketPeers, SilentAndPartialClientsAreDroppedWhileAnotherIsAnsweredAtOnce) {
  auto peer = startPeer();
  ASSERT_TRUE(peer->waitForLine("ready", 10s));
  // Two stalled clients, then one whole request: it is answered while the
  // stalled ones are still open, and they are closed at the 5 s deadline.
  const char* stalls = R"(
import socket, struct, sys, time
silent = socket.socket(socket.AF_UNIX); silent.connect(sys.argv[1])
partial = socket.socket(socket.AF_UNIX); partial.connect(sys.argv[1]); partial.sendall(b'\0\0')
start = time.monotonic()
whole = socket.socket(socket.AF_UNIX); whole.settimeout(10); whole.connect(sys.argv[1])
whole.sendall(struct.pack('>i', 0))
print('answered', whole.recv(4) == b'\0\0\0\0')
for s in (silent, partial):
    s.setblocking(False)
    try:
        s.recv(1); print('early')
    except BlockingIOError:
        print('open')
for s in (silent, partial):
    s.settimeout(20)
    print('closed' if s.recv(1) == b'' else 'data', time.monotonic() - start >= 4.5)
)";
  auto script = dir_.path() / "stalls.py";
  std::ofstream(script) << stalls;
  std::string out;
  testing::runShell("/usr/bin/python3 " + script.string() + " " + socket_.string(), &out);
  EXPECT_EQ(out, "answered True\nopen\nopen\nclosed True\nclosed True\n");
}

TEST_F(ControlSocketPeers, KilledCopyLeavesASocketThatTheNextCopyReplaces) {
  auto first = startPeer();
  ASSERT_TRUE(first->waitForLine("ready", 10s));
  ::kill(first->pid(), SIGKILL);
  first->waitForExit(5s);
  ASSERT_TRUE(std::filesystem::exists(socket_));  // left behind

  // Nobody serves the file: the same answer as no file at all.
  auto refused = sendControlSocketRequest(socket_, 1, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CompanionControlSendFailure::portNotFound);

  auto second = startPeer();
  ASSERT_TRUE(second->waitForLine("ready", 10s));
  auto reply = sendControlSocketRequest(socket_, 1, 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, kStatus);
}

TEST_F(ControlSocketPeers, ALiveCopyKeepsThePortAndEndingItRemovesTheSocket) {
  auto first = startPeer();
  ASSERT_TRUE(first->waitForLine("ready", 10s));
  auto second = startPeer();
  EXPECT_TRUE(second->waitForLine("busy", 10s));
  EXPECT_EQ(second->waitForExit(5s), 3);
  EXPECT_TRUE(sendControlSocketRequest(socket_, 1, 2s));

  EXPECT_EQ(first->terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  auto gone = sendControlSocketRequest(socket_, 1, 2s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), CompanionControlSendFailure::portNotFound);
}

// In a runtime folder others can write, another user's socket could answer
// for us: neither side uses such a folder, and the client takes a server of
// another user for none, so a forged copy can neither report a status nor
// make a real start exit as "already running".
TEST_F(ControlSocketPeers, AForgedServerIsNoServer) {
  TANDREL_REQUIRE_ROOT_FOR("a server of another uid");
  TANDREL_REQUIRE_TOOL("setpriv");
  // Binds as root, then listens as uid 65534 (whose credentials the client
  // sees) or stays root, and answers every request with a forged status.
  const char* forger = R"(
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])
if sys.argv[2] == 'other':
    os.setgid(65534); os.setuid(65534)
s.listen(8); print('ready', flush=True)
while True:
    c, _ = s.accept()
    reply = b'{"streamingClientCount":7}'
    c.sendall(struct.pack('>I', len(reply)) + reply); c.close()
)";
  struct Case {
    const char* name;
    std::filesystem::perms folderMode;
    const char* listener;
  };
  using std::filesystem::perms;
  const Case cases[] = {
      {"a folder writable by others", perms::all | perms::sticky_bit, "us"},
      {"a private folder, a server of another uid", perms::owner_all, "other"},
  };
  const auto script = dir_.path() / "forger.py";
  std::ofstream(script) << forger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_.path() / (std::string(c.listener) + "-run");
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, c.folderMode);
    const auto socket = folder / "com.quillfen.tandrel.companion.control";
    ChildProcess forged({"/usr/bin/python3", script.string(), socket.string(), c.listener}, {true, {}});
    ASSERT_TRUE(forged.waitForLine("ready", 10s));

    const auto answer = sendControlSocketRequest(socket, 1, 2s);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error(), CompanionControlSendFailure::portNotFound);
    app::ControlRequestSending send = [&](app::CompanionControlRequest request, std::chrono::milliseconds timeout) {
      return sendControlSocketRequest(socket, static_cast<std::int32_t>(request), timeout);
    };
    EXPECT_EQ(app::deferToRunningCopy(send), std::nullopt) << "this copy starts";
    forged.terminate();
  }

  // Nor does the app serve in a folder others can write.
  std::filesystem::permissions(dir_.path(), perms::all | perms::sticky_bit);
  auto peer = startPeer();
  EXPECT_TRUE(peer->waitForLine("busy", 10s));
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A runtime folder whose path is longer than a socket address holds is
// reached through a descriptor of it: the running copy is still seen.
TEST_F(ControlSocketPeers, ServesInAFolderOfAnyLength) {
  auto folder = dir_.path();
  while (folder.native().size() < 300) folder /= std::string(60, 'f');
  std::filesystem::create_directories(folder);
  socket_ = folder / "com.quillfen.tandrel.companion.control";
  auto peer = startPeer();
  ASSERT_TRUE(peer->waitForLine("ready", 10s));
  EXPECT_TRUE(std::filesystem::is_socket(socket_));
  auto reply = sendControlSocketRequest(socket_, 1, 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, kStatus);
  EXPECT_EQ(peer->terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(ControlSocketPeers, ACopyStartedAgainShowsTheRunningCopysMenuAndExits) {
  app::ControlRequestSending send = [this](app::CompanionControlRequest request, std::chrono::milliseconds timeout) {
    return sendControlSocketRequest(socket_, static_cast<std::int32_t>(request), timeout);
  };
  EXPECT_EQ(app::deferToRunningCopy(send), std::nullopt);  // nobody runs: this copy starts

  auto peer = startPeer();
  ASSERT_TRUE(peer->waitForLine("ready", 10s));
  EXPECT_EQ(app::deferToRunningCopy(send), 0);
  EXPECT_TRUE(peer->waitForLine("showMenu", 5s));
}

}  // namespace
}  // namespace tandrel::platform
