// The control socket's client against scripted servers, and the server in
// this process with its dispatcher on a main executor of the test's own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/companion_control_server.h"
#include "base/unique_fd.h"
#include "fakes/base/captured_log.h"
#include "platform/asio/asio_executor.h"
#include "platform/control/unix_control_socket.h"
#include "support/polling.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

using app::CompanionControlSendFailure;
using namespace std::chrono_literals;

// Binds and listens but does not accept: the kernel completes a client's connect from the backlog,
// so a test can connect before anything calls accept, or with nothing ever doing so. The caller
// has to keep the returned descriptor for as long as clients are to reach the path.
base::UniqueFd listenAt(const std::filesystem::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Accepts one client, reads its four bytes and answers `bytes`, then closes.
std::thread answerOnce(int listening, std::string bytes) {
  // The thread holds just the descriptor's number, so the caller's UniqueFd has to outlive it.
  // With no client, accept blocks and so does the caller's join.
  return std::thread([listening, bytes = std::move(bytes)] {
    base::UniqueFd client(::accept(listening, nullptr, nullptr));
    char request[4];
    // Taking the whole request before closing matters: a Unix stream socket closed with unread
    // data gives the peer a connection reset on Linux instead of a plain end of stream.
    if (::recv(client.get(), request, 4, MSG_WAITALL) != 4) return;
    ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
}

// Puts a big-endian length before the body without checking that they agree, so a case can
// announce more than it sends. A length of 5 gives the bytes 0, 0, 0, 5, and (1 << 20) + 1 gives
// 0, 16, 0, 1.
std::string framed(std::uint32_t length, std::string body) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
  return out + body;
}

TEST(ControlSocketClient, MapsEachServerBehaviourToItsResult) {
  struct Case {
    const char* name;
    std::string served;  // what the server writes after the request
    std::optional<std::string> reply;
  } cases[] = {
      {"empty reply", framed(0, ""), std::string()},
      {"a reply", framed(5, "{\"a\"}"), std::string("{\"a\"}")},
      {"closed before the length", "", std::nullopt},
      {"closed inside the length", std::string(2, '\0'), std::nullopt},
      {"closed inside the body", framed(10, "abc"), std::nullopt},
      {"over 1 MiB", framed((1u << 20) + 1, "x"), std::nullopt},
  };
  // A fresh folder per case, because bind fails on a path that already exists and closing a
  // listener does not remove its socket file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir.path() / "c.control";
    auto listening = listenAt(path);
    auto server = answerOnce(listening.get(), c.served);
    auto result = sendControlSocketRequest(path, 1, 2s);
    // Joined before the assertions: an ASSERT that returned past a joinable thread would end the
    // whole test program.
    server.join();
    // An expected empty string is still a success; just nullopt asks for the failure branch.
    if (c.reply) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.reply);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CompanionControlSendFailure::noReply);
    }
  }
}

TEST(ControlSocketClient, NoServerIsPortNotFound) {
  testing::TempDir dir;
  // The 200-character name is valid for a file but too long for sun_path, and it has to give the
  // same result as a missing file.
  for (const auto& path : {dir.path() / "missing", dir.path() / std::string(200, 'x')}) {
    auto result = sendControlSocketRequest(path, 1, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CompanionControlSendFailure::portNotFound);
  }
}

// `--pairing-qr` asks again every step while it waits for a copy to start:
// a refused or missing runtime folder is logged once, not once per ask.
TEST(ControlSocketClient, ARefusedRuntimeFolderIsLoggedOncePerRun) {
  struct Case {
    const char* name;
    bool exists;
    std::filesystem::perms permissions;
  };
  const Case cases[] = {
      {"writable by others", true, std::filesystem::perms::all},
      {"missing", false, std::filesystem::perms::owner_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto folder = dir.path() / "run";
    if (c.exists) {
      std::filesystem::create_directory(folder);
      // Set separately because create_directory applies the umask: with 022 the folder would end
      // up 0755 and not be writable by others.
      std::filesystem::permissions(folder, c.permissions);
    }
    // Capturing starts anew for each case. The second case runs in the same process and still
    // expects a line of its own, so one process-wide "already logged" flag would not pass.
    testing::CapturedCategoryLog log("control");
    for (int ask = 0; ask < 50; ++ask) {
      auto result = sendControlSocketRequest(folder / "c.control", 1, 100ms);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CompanionControlSendFailure::portNotFound);
    }
    const auto lines = log.lines();
    // Must stop the test on a mismatch, since lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::LogLevel::error);
    EXPECT_TRUE(lines[0].message.starts_with("Runtime folder refused (")) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(": the running copy is not asked.")) << lines[0].message;
  }
}

TEST(ControlSocketClient, AServerThatNeverAnswersTimesOut) {
  testing::TempDir dir;
  auto path = dir.path() / "c.control";
  auto listening = listenAt(path);  // accepted by the kernel, never read
  // The connect succeeds and the request waits unread in the socket's buffer, so this is noReply
  // after the timeout, not portNotFound.
  auto result = sendControlSocketRequest(path, 1, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CompanionControlSendFailure::noReply);
}

TEST(ControlSocketPath, FollowsTheRuntimeFolderWhateverItsLength) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. From here on
  // `saved` serves just to tell whether the variable was set.
  std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(controlSocketPath("com.quillfen.tandrel.companion.control"),
            std::filesystem::path("/run/user/4242/com.quillfen.tandrel.companion.control"));
  ::setenv("XDG_RUNTIME_DIR", ("/run/user/" + std::string(200, 'n')).c_str(), 1);
  EXPECT_EQ(controlSocketPath("x.control"), std::filesystem::path("/run/user/" + std::string(200, 'n')) / "x.control");
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // A relative value is passed over and the folder is built from the effective uid instead.
  EXPECT_EQ(controlSocketPath("x.control"), std::filesystem::path("/run/user/" + std::to_string(::geteuid())) /
                                                "x.control");
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// The server in this process: the pool reads sockets, a thread of the test
// turns the main executor.
class InProcessControlServer : public ::testing::Test {
 protected:
  // Runs `work` on the main executor and hands its result, or its exception, back to the calling
  // thread. It needs mainThread_ to be running and must not be called from that thread, which
  // would then wait for itself.
  template <class F>
  auto onMain(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto future = task.get_future();
    // The posted lambda refers to `task` in this frame, so the function has to block until the
    // task has run.
    main_.post([&task] { task(); });
    future.wait();
    return future.get();
  }

  void SetUp() override {
    mainThread_ = std::thread([this] { mainContext_.run(); });
    options_.path = dir_.path() / "c.control";
  }
  void TearDown() override {
    // The order matters: the server is invalidated while the loop still turns, then the guard goes
    // so that run() can return, then the thread is joined. With the guard gone first, run() could
    // end and onMain would wait for ever. shared() is tested because not every test starts a
    // server.
    onMain([] {
      if (auto server = app::CompanionControlServer::shared()) server->invalidate();
    });
    guard_.reset();
    mainThread_.join();
  }

  testing::TempDir dir_;
  asio::io_context mainContext_;
  // Keeps run() from returning while nothing is queued, as between two onMain calls.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{mainContext_.get_executor()};
  AsioStrandExecutor main_{mainContext_};
  IoThreadPool io_{2};
  UnixControlSocketOptions options_;
  std::thread mainThread_;
};

TEST_F(InProcessControlServer, HandlerRunsOnTheMainExecutorAndAStalledClientHoldsNothingUp) {
  UnixControlSocketTransport transport(io_.context(), main_, options_);
  // Atomic because the handler writes it on the main thread and the test reads it on its own.
  std::atomic<bool> handledOnMain{false};
  auto server = onMain([&] {
    return app::CompanionControlServer::start(transport, [&](app::CompanionControlRequest request) {
      handledOnMain = main_.isCurrent();
      return request == app::CompanionControlRequest::status ? std::string("{\"streamingClientCount\":1}")
                                                             : std::string();
    });
  });
  ASSERT_TRUE(server);

  // A client stopped after two bytes of its identifier.
  base::UniqueFd stalled(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options_.path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(stalled.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(stalled.get(), "\0\0", 2, MSG_NOSIGNAL), 2);

  // The main executor keeps turning and another client is answered.
  EXPECT_EQ(onMain([] { return 7; }), 7);
  auto reply = sendControlSocketRequest(options_.path, 1, 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"streamingClientCount\":1}");
  EXPECT_TRUE(handledOnMain);
  // The handler answers this identifier with an empty string, which must arrive as a successful
  // empty reply and not as an error.
  auto empty = sendControlSocketRequest(options_.path, 3, 2s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  // A second open while this one serves finds the lock held.
  UnixControlSocketTransport other(io_.context(), main_, options_);
  // Both transports live in one process, so the exclusion has to hold within a process and not
  // just between two.
  EXPECT_EQ(other.open([](std::int32_t) { return std::string(); }), nullptr);
}

// Idle clients of the user cannot take the app's descriptors: beyond the
// bound they are closed at once, well before the request deadline, and the
// channel serves again once the held ones go.
TEST_F(InProcessControlServer, ClientsBeyondTheBoundAreClosedAtOnce) {
  // Far longer than the 30 s wait below, so a close seen there cannot come from the deadline.
  options_.requestDeadline = 120s;
  UnixControlSocketTransport transport(io_.context(), main_, options_);
  auto server = onMain([&] {
    return app::CompanionControlServer::start(transport, [](app::CompanionControlRequest) { return std::string("s"); });
  });
  ASSERT_TRUE(server);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options_.path.c_str(), sizeof address.sun_path - 1);
  // With a bound of N this opens 5N clients: N may stay and 4N have to be closed.
  constexpr int kIdle = 5 * kMaximumControlClients;
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const auto closedByTheServer = [&] {
    int closed = 0;
    for (const auto& fd : idle) {
      char byte;
      // A result of 0 is end of stream, while a connection still open with nothing to read gives
      // -1. End of stream can be read again and again, so every call counts afresh.
      if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    return closed;
  };
  EXPECT_TRUE(testing::eventually([&] { return closedByTheServer() >= kIdle - kMaximumControlClients; }, 30s))
      << closedByTheServer() << " of " << kIdle << " closed";
  // The wait above ends at the minimum; this equality also fails if the server closed clients
  // within the bound.
  EXPECT_EQ(closedByTheServer(), kIdle - kMaximumControlClients);

  idle.clear();
  // The server learns of the closed clients in its own time, so a request may still be turned away
  // at first and is tried again.
  EXPECT_TRUE(testing::eventually([&] { return static_cast<bool>(sendControlSocketRequest(options_.path, 1, 2s)); }, 30s));
}

TEST_F(InProcessControlServer, PathHoldingSomethingElseIsLeftAlone) {
  std::ofstream(options_.path) << "not a socket";
  UnixControlSocketTransport transport(io_.context(), main_, options_);
  // A socket left by a killed copy may be replaced, but an ordinary file at the path has to make
  // open fail with its content untouched.
  EXPECT_EQ(onMain([&] { return transport.open([](std::int32_t) { return std::string(); }); }), nullptr);
  EXPECT_EQ(testing::readFile(options_.path), "not a socket");
}

}  // namespace
}  // namespace tandrel::platform
