/*
 * Checks how a process-wide control server turns request numbers arriving on a port into handler
 * calls and text replies. start() opens the port through a fake transport, which keeps the
 * dispatch function it is given, so a test can play the remote side by calling it. The shared
 * server can outlive a test body, so the fixture invalidates it in TearDown and the next test
 * begins without one.
 */
#include "app/companion_control_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::app {
namespace {

class FakeControlPort final : public CompanionControlPort {
 public:
  // The counter belongs to the transport, so a test can still read it after the server has let go
  // of its port.
  explicit FakeControlPort(int* invalidations) : invalidations_(invalidations) {}
  void invalidate() override { ++*invalidations_; }

 private:
  int* invalidations_;
};

class FakeControlTransport final : public CompanionControlTransport {
 public:
  std::unique_ptr<CompanionControlPort> open(Dispatch dispatch) override {
    ++opens;
    // A refused open still counts in opens but leaves the stored dispatch unset.
    if (refuse) return nullptr;
    this->dispatch = std::move(dispatch);
    return std::make_unique<FakeControlPort>(&invalidations);
  }

  bool refuse = false;
  int opens = 0;
  int invalidations = 0;
  Dispatch dispatch;
};

class CompanionControlServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto server = CompanionControlServer::shared()) server->invalidate();
  }
  // The tag shows which handler answered, as in "first:1". The lambda holds the fixture's address,
  // so it must not run once the fixture is gone.
  CompanionControlServer::Handler recording(std::string tag) {
    return [this, tag](CompanionControlRequest request) {
      requests_.push_back(request);
      return tag + ":" + std::to_string(static_cast<std::int32_t>(request));
    };
  }
  FakeControlTransport transport_;
  std::vector<CompanionControlRequest> requests_;
};

TEST_F(CompanionControlServerTest, DispatchAnswersKnownRequestsAndEmptyOtherwise) {
  EXPECT_EQ(CompanionControlServer::dispatch(1), "");  // no server yet
  auto server = CompanionControlServer::start(transport_, recording("first"));
  ASSERT_TRUE(server);
  EXPECT_EQ(transport_.dispatch(1), "first:1");
  EXPECT_EQ(transport_.dispatch(2), "first:2");
  // Numbers that match no request give an empty reply and never reach the handler, so requests_
  // ends with two entries after four calls.
  EXPECT_EQ(transport_.dispatch(0), "");
  EXPECT_EQ(transport_.dispatch(3), "");
  EXPECT_EQ(requests_, (std::vector{CompanionControlRequest::status, CompanionControlRequest::pairingQR}));
}

TEST_F(CompanionControlServerTest, SecondStartReturnsTheSameServerAndKeepsTheFirstHandler) {
  auto first = CompanionControlServer::start(transport_, recording("first"));
  auto second = CompanionControlServer::start(transport_, recording("second"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(transport_.opens, 1);
  EXPECT_EQ(CompanionControlServer::dispatch(1), "first:1");
}

TEST_F(CompanionControlServerTest, PortThatCannotOpenGivesNoServer) {
  transport_.refuse = true;
  EXPECT_EQ(CompanionControlServer::start(transport_, recording("x")), nullptr);
  EXPECT_EQ(CompanionControlServer::shared(), nullptr);
}

TEST_F(CompanionControlServerTest, InvalidateClosesThePortAndOnlyClearsItsOwnSharedInstance) {
  auto first = CompanionControlServer::start(transport_, recording("first"));
  first->invalidate();
  EXPECT_EQ(transport_.invalidations, 1);
  EXPECT_EQ(CompanionControlServer::shared(), nullptr);
  EXPECT_EQ(CompanionControlServer::dispatch(1), "");

  auto second = CompanionControlServer::start(transport_, recording("second"));
  // The test still holds first, so its address cannot be reused and the comparison proves that a
  // new server was made.
  ASSERT_NE(second, first);
  first->invalidate();  // no longer shared: leaves the new one alone
  EXPECT_EQ(CompanionControlServer::shared(), second);
  EXPECT_EQ(CompanionControlServer::dispatch(1), "second:1");
  EXPECT_EQ(transport_.invalidations, 1);
}

}  // namespace
}  // namespace tandrel::app
