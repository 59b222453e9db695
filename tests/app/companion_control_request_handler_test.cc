/*
 * Drives the handler of control requests with its dependencies replaced by lambdas over the
 * fixture's fields. A test sets fields, sends one request, and checks the reply text and what was
 * recorded. For a pairing code the handler asks about permissions if no device is paired, makes
 * the content, has it shown, and builds the reply from the outcome. A refusal or content error
 * ends this before anything is shown.
 */
#include "app/companion_control_request_handler.h"

#include <gtest/gtest.h>

#include "fakes/base/fake_wall_clock.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using Kind = CompanionPairingQRError::Kind;

// The lambdas read the fields when they are called, so a test can change a field after the
// constructor has run, even between two requests. The starting values describe success:
// permissions ready, no error, window shown.
class ControlRequestHandler : public ::testing::Test {
 protected:
  ControlRequestHandler() {
    // The part second is deliberate input for the rounding: replies built on this content say 299.
    content_.expiresAt = clock_.now() + 299700ms;
    deps_.streamingClientCount = [this] { return streaming_; };
    deps_.screenCapturePreflight = [this] { return capture_; };
    deps_.hasPairedDevice = [this] { return paired_; };
    deps_.refreshPermissionsReadyWithoutRestart = [this] {
      ++refreshes_;
      return ready_;
    };
    deps_.makePairingQRContent = [this]() -> base::Expected<CompanionPairingQRContent, CompanionPairingQRError> {
      // A set error wins over the content, which stays in place for later requests.
      if (error_) return base::unexpected(*error_);
      return content_;
    };
    deps_.showPairingQR = [this](const CompanionPairingQRContent& content) {
      // Recorded before the outcome is returned, so shown_ counts attempts, including those that
      // end as closed or failed.
      shown_.push_back(content);
      return presentation_;
    };
    deps_.showMenu = [this] { ++menus_; };
    deps_.clock = &clock_;
  }

  std::string pairingQR() { return handleControlRequest(CompanionControlRequest::pairingQR, deps_); }

  testing::FakeWallClock clock_;
  ControlRequestHandlerDependencies deps_;
  CompanionPairingQRContent content_;
  std::int64_t streaming_ = 0;
  bool capture_ = true;
  bool paired_ = false;
  bool ready_ = true;
  std::optional<CompanionPairingQRError> error_;
  CompanionPairingQRPresentation presentation_ = CompanionPairingQRPresentation::shown;
  std::vector<CompanionPairingQRContent> shown_;
  int refreshes_ = 0;
  int menus_ = 0;
};

TEST_F(ControlRequestHandler, StatusCarriesTheCountAndThePreflight) {
  streaming_ = 2;
  capture_ = false;
  EXPECT_EQ(handleControlRequest(CompanionControlRequest::status, deps_),
            R"({"screenRecordingActive":false,"streamingClientCount":2})");
}

TEST_F(ControlRequestHandler, ShowMenuRepliesEmpty) {
  // An empty string, unlike an empty command reply, which encodes as "{}".
  EXPECT_EQ(handleControlRequest(CompanionControlRequest::showMenu, deps_), "");
  EXPECT_EQ(menus_, 1);
}

TEST_F(ControlRequestHandler, PermissionsAreCheckedOnlyBeforeTheFirstPairing) {
  ready_ = false;  // not ready, or a restart pending
  EXPECT_EQ(pairingQR(), CompanionPairingQRError::of(Kind::permissionsRequired).commandReply(clock_.now()).jsonData());
  EXPECT_EQ(refreshes_, 1);
  EXPECT_TRUE(shown_.empty());

  // ready_ is still false here. The code is shown all the same and the refresh count stays at 1,
  // so once a device is paired the check is skipped, not merely ignored.
  paired_ = true;
  EXPECT_EQ(pairingQR(), R"({"expiresInSeconds":299,"window":"shown"})");
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(ControlRequestHandler, ContentErrorsAreRepliedWithTheirMessages) {
  // The expected replies are computed for this moment, so they match only while the handler's
  // clock still shows it; the 90 s limit depends on that.
  const auto now = clock_.now();
  for (const auto& error :
       {CompanionPairingQRError::identityUnavailable("No identity yet."), CompanionPairingQRError::listenerFailed("Bad."),
        CompanionPairingQRError::rateLimited(now + 90s), CompanionPairingQRError::of(Kind::starting),
        CompanionPairingQRError::of(Kind::serviceOff), CompanionPairingQRError::of(Kind::tailscaleRequired)}) {
    SCOPED_TRACE(std::string(error.code()));
    error_ = error;
    EXPECT_EQ(pairingQR(), error.commandReply(now).jsonData());
  }
  EXPECT_TRUE(shown_.empty());
}

TEST_F(ControlRequestHandler, ShownContentGivesWholeSecondsLeft) {
  // The seconds left are rounded down, so 299.7 s is reported as 299, and they stop at 0, so
  // content that expired 1.5 s ago gives 0 and not a negative number.
  struct Case {
    const char* name;
    std::chrono::milliseconds left;
    std::string reply;
  } cases[] = {
      {"299.7 s", 299700ms, R"({"expiresInSeconds":299,"window":"shown"})"},
      {"exactly 5 s", 5000ms, R"({"expiresInSeconds":5,"window":"shown"})"},
      {"already expired", -1500ms, R"({"expiresInSeconds":0,"window":"shown"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    content_.expiresAt = clock_.now() + c.left;
    EXPECT_EQ(pairingQR(), c.reply);
  }
  // The expired content was passed on for showing as well; the handler does not turn it away.
  EXPECT_EQ(shown_.size(), 3u);
}

TEST_F(ControlRequestHandler, WhatBecameOfTheWindowPicksTheReply) {
  using Presentation = CompanionPairingQRPresentation;
  // Only a shown window gets a reply with an expiry. The other two outcomes become error replies,
  // though making the content succeeded.
  struct Case {
    const char* name;
    Presentation presentation;
    std::string reply;
  } cases[] = {
      {"shown", Presentation::shown, R"({"expiresInSeconds":299,"window":"shown"})"},
      // Stale before it could be shown: the command line retries and gets
      // a window for the invitation that replaced it.
      {"closed before shown", Presentation::closedBeforeShown,
       CompanionPairingQRError::of(Kind::starting).commandReply(clock_.now()).jsonData()},
      {"not drawn", Presentation::failed,
       R"({"error":"qrUnavailable","message":"The pairing QR code could not be drawn."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presentation_ = c.presentation;
    EXPECT_EQ(pairingQR(), c.reply);
  }
}

}  // namespace
}  // namespace tandrel::app
