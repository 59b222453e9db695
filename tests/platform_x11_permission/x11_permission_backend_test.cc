#include "platform/x11_permission/x11_permission_backend.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <thread>

#include "app/companion_permission_monitor.h"
#include "base/manual_executor.h"
#include "fakes/base/captured_log.h"
#include "platform/x11/xcb_connection.h"
#include "support/scoped_environment.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::x11 {
namespace {

using namespace std::chrono_literals;
using app::CompanionPermissionSnapshot;
using State = app::CompanionPermissionState;

using Blocker = app::CompanionPermissionBlocker;

constexpr CompanionPermissionSnapshot kBoth{State::granted, State::granted, {}, {}};
// Each required one says what blocks it.
constexpr CompanionPermissionSnapshot kNoDisplay{State::required, State::required, Blocker::noXDisplay,
                                                 Blocker::noXDisplay};
constexpr CompanionPermissionSnapshot kWayland{State::required, State::required, Blocker::waylandSession,
                                               Blocker::waylandSession};

using testing::ScopedEnvironment;

std::size_t openSocketCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

const testing::XvfbServer::Options kSmallScreen{640, 480, 24, {}};

class X11PermissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<app::CompanionPermissionMonitor> monitorOver(
      std::shared_ptr<app::CompanionPermissionBackend> backend) {
    return app::CompanionPermissionMonitor::create(main_, std::move(backend), main_);
  }
  // Over a connection to `server` shared as the app shares its own; null
  // (a failure) when it cannot open.
  std::shared_ptr<app::CompanionPermissionMonitor> monitorSharing(
      const testing::XvfbServer& server, std::chrono::milliseconds deadline = kPermissionReplyDeadline) {
    auto connection = XcbConnection::open(server.displayName());
    if (!connection) {
      ADD_FAILURE() << connection.error();
      return nullptr;
    }
    return monitorOver(makeX11PermissionBackend(*connection, nullptr, deadline));
  }
  static CompanionPermissionSnapshot refreshed(app::CompanionPermissionMonitor& monitor) {
    monitor.refresh();
    return monitor.snapshot().value();
  }

  ScopedEnvironment session_{"XDG_SESSION_TYPE", "x11"};
  base::ManualExecutor main_;
};

TEST_F(X11PermissionTest, AServerWithAndWithoutXTest) {
  struct Case {
    const char* description;
    std::vector<std::string> arguments;
    CompanionPermissionSnapshot expected;
  };
  const Case cases[] = {
      {"plain Xvfb", {}, kBoth},
      {"Xvfb -extension XTEST", {"-extension", "XTEST"}, {State::granted, State::required, {}, Blocker::noXTest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    testing::XvfbServer server(testing::XvfbServer::Options{640, 480, 24, c.arguments});
    TANDREL_REQUIRE_XVFB(server);
    auto shared = monitorSharing(server);
    ASSERT_TRUE(shared);
    EXPECT_EQ(refreshed(*shared), c.expected) << "over the app's shared connection";
    auto opening = monitorOver(makeX11PermissionBackendOpening(server.displayName(), nullptr));
    EXPECT_EQ(refreshed(*opening), c.expected) << "over a connection of its own";
  }
}

// The readiness loop and the first-launch flow refresh once a second each:
// after the first refresh one request does, since XTest, once it answered,
// stays with the connection while the server answers.
TEST_F(X11PermissionTest, ARefreshAfterTheFirstSendsOneRequest) {
  testing::XvfbServer server(kSmallScreen);
  TANDREL_REQUIRE_XVFB(server);
  auto connection = XcbConnection::open(server.displayName());
  ASSERT_TRUE(connection) << connection.error();
  auto monitor = monitorOver(makeX11PermissionBackend(*connection, nullptr));
  ASSERT_EQ(refreshed(*monitor), kBoth);
  // Each request takes the next sequence number; a no-op marks both ends.
  xcb_connection_t* c = (*connection)->get();
  const unsigned int before = xcb_no_operation(c).sequence;
  constexpr unsigned int kRefreshes = 10;
  for (unsigned int i = 0; i < kRefreshes; ++i) EXPECT_EQ(refreshed(*monitor), kBoth);
  const unsigned int after = xcb_no_operation(c).sequence;
  EXPECT_EQ(after - before - 1, kRefreshes);
}

// The listener asks on every hello: a crowd of hellos makes a round trip
// per second the burst lasts, not one per hello.
TEST_F(X11PermissionTest, ABurstOfHelloChecksAsksTheServerOncePerSecond) {
  const struct {
    const char* description;
    std::vector<std::string> arguments;
    bool trusted;
  } cases[] = {{"plain Xvfb", {}, true}, {"Xvfb -extension XTEST", {"-extension", "XTEST"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    testing::XvfbServer server(testing::XvfbServer::Options{640, 480, 24, c.arguments});
    TANDREL_REQUIRE_XVFB(server);
    auto connection = XcbConnection::open(server.displayName());
    ASSERT_TRUE(connection) << connection.error();
    auto backend = makeX11PermissionBackend(*connection, nullptr);
    xcb_connection_t* x = (*connection)->get();
    const unsigned int before = xcb_no_operation(x).sequence;
    const auto started = std::chrono::steady_clock::now();
    constexpr int kHellos = 200;
    for (int i = 0; i < kHellos; ++i) ASSERT_EQ(backend->accessibilityTrusted(), c.trusted);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const unsigned int requests = xcb_no_operation(x).sequence - before - 1;
    // At most the extension query and the version per second begun, and
    // xcb's own lookup of the extension once.
    EXPECT_LE(requests, 1 + 2 * static_cast<unsigned int>(seconds.count() + 1));
    EXPECT_GE(requests, 1u);
  }
}

TEST_F(X11PermissionTest, NoDisplayRequiresBoth) {
  ScopedEnvironment noDisplay("DISPLAY", nullptr);
  auto monitor = monitorOver(makeX11PermissionBackendOpening("", nullptr));
  EXPECT_EQ(refreshed(*monitor), kNoDisplay);
}

// Xvfb -displayfd takes the lowest free display number, so the number of a
// killed server is free at once (its zombie holds no lock) and a server
// another test starts then takes it: reopening the name would meet that
// server. A number far above those, drawn for this process, stays unused.
testing::XvfbServer serverOnAnUnsharedNumber() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = 20000 + static_cast<int>((::getpid() + 7919L * attempt) % 30000);
    testing::XvfbServer server(testing::XvfbServer::Options{640, 480, 24, {":" + std::to_string(number)}});
    if (server.started()) return server;
  }
  return testing::XvfbServer(kSmallScreen);
}

TEST_F(X11PermissionTest, AKilledServerRequiresBothAtOnce) {
  testing::XvfbServer server = serverOnAnUnsharedNumber();
  TANDREL_REQUIRE_XVFB(server);
  // A deadline no run reaches: the checks below end only because the
  // broken connection answers at once, not because time ran out.
  constexpr auto kDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(24h);
  auto shared = monitorSharing(server, kDeadline);
  ASSERT_TRUE(shared);
  auto opening = monitorOver(makeX11PermissionBackendOpening(server.displayName(), nullptr, kDeadline));
  ASSERT_EQ(refreshed(*shared), kBoth);
  ASSERT_EQ(refreshed(*opening), kBoth);

  ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
  // The signal lands a little later: wait until the server has exited (its
  // sockets are closed then), so no check can still meet it alive.
  const auto stat = "/proc/" + std::to_string(server.pid()) + "/stat";
  for (int i = 0; i < 500; ++i) {
    const std::string text = testing::readFile(stat);
    const auto close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) break;
    std::this_thread::sleep_for(10ms);
  }
  for (auto* monitor : {shared.get(), opening.get()}) {
    // The first request may still be written before the connection notices
    // the closed socket; the next refresh sees it.
    auto answer = refreshed(*monitor);
    if (answer != kNoDisplay) answer = refreshed(*monitor);
    EXPECT_EQ(answer, kNoDisplay);
  }
}

TEST_F(X11PermissionTest, AStoppedServerRequiresBothOnceTheDeadlinePassedAndCountsAgainWhenItResumes) {
  testing::XvfbServer server(kSmallScreen);
  TANDREL_REQUIRE_XVFB(server);
  constexpr auto kDeadline = 300ms;
  auto monitor = monitorSharing(server, kDeadline);
  ASSERT_TRUE(monitor);
  ASSERT_EQ(refreshed(*monitor), kBoth);

  // A stopped server never answers: the refresh ends because each check's
  // deadline passed, and not before.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refreshed(*monitor), kNoDisplay);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);

  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  EXPECT_EQ(refreshed(*monitor), kBoth) << "the late replies were discarded, not mistaken for new ones";
}

TEST_F(X11PermissionTest, OpeningAStoppedServerIsBoundedToo) {
  testing::XvfbServer server(kSmallScreen);
  TANDREL_REQUIRE_XVFB(server);
  constexpr auto kDeadline = 300ms;
  auto monitor = monitorOver(makeX11PermissionBackendOpening(server.displayName(), nullptr, kDeadline));
  // xcb_connect waits for a stopped server's setup without a bound: the
  // refresh ends only because the open is awaited until its deadline.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refreshed(*monitor), kNoDisplay);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);

  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  std::optional<CompanionPermissionSnapshot> seen;
  for (int attempt = 0; attempt < 20 && seen != kBoth; ++attempt) seen = refreshed(*monitor);
  EXPECT_EQ(seen, kBoth) << "the open that waited finished once the server resumed";
}

TEST_F(X11PermissionTest, AWaylandSessionRequiresBothAndSaysWhyOnce) {
  testing::XvfbServer server(kSmallScreen);
  TANDREL_REQUIRE_XVFB(server);
  testing::CapturedCategoryLog log("permissions");
  ScopedEnvironment wayland("XDG_SESSION_TYPE", "wayland");
  auto monitor = monitorOver(makeX11PermissionBackendOpening(server.displayName(), nullptr));
  EXPECT_EQ(refreshed(*monitor), kWayland);
  EXPECT_EQ(refreshed(*monitor), kWayland);
  EXPECT_EQ(log.lines().size(), 1U);
  EXPECT_NE(log.lines().at(0).message.find("Wayland"), std::string::npos);
}

TEST_F(X11PermissionTest, AThousandRefreshesKeepTheSocketCount) {
  testing::XvfbServer server(kSmallScreen);
  TANDREL_REQUIRE_XVFB(server);
  auto shared = monitorSharing(server);
  ASSERT_TRUE(shared);
  auto opening = monitorOver(makeX11PermissionBackendOpening(server.displayName(), nullptr));
  ASSERT_EQ(refreshed(*opening), kBoth);  // opens its connection
  const std::size_t sockets = openSocketCount();
  for (int i = 0; i < 1000; ++i) {
    shared->refresh();
    opening->refresh();
  }
  EXPECT_EQ(shared->snapshot().value(), kBoth);
  EXPECT_EQ(opening->snapshot().value(), kBoth);
  EXPECT_EQ(openSocketCount(), sockets);
}

}  // namespace
}  // namespace tandrel::platform::x11
