/*
 * Opens a connection to a private Xvfb server and checks its root window and extension lookup,
 * then checks that a failed open names the display in its error.
 */
#include "platform/x11/xcb_connection.h"

#include <gtest/gtest.h>

#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::x11 {
namespace {

TEST(XcbConnection, OpensAPrivateServerAndSeesItsExtensions) {
  testing::XvfbServer server;
  TANDREL_REQUIRE_XVFB(server);
  auto connection = XcbConnection::open(server.displayName());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_FALSE(connection.value()->hasFailed());
  EXPECT_NE(connection.value()->root(), 0u);
  EXPECT_TRUE(connection.value()->hasExtension("RANDR"));
  EXPECT_FALSE(connection.value()->hasExtension("NO-SUCH-EXTENSION"));
}

TEST(XcbConnection, NamesTheDisplayItCannotOpen) {
  // A display number this high is one on which no server is expected to listen.
  auto connection = XcbConnection::open(":4095");
  ASSERT_FALSE(connection);
  EXPECT_NE(connection.error().find(":4095"), std::string::npos) << connection.error();
}

}  // namespace
}  // namespace tandrel::platform::x11
