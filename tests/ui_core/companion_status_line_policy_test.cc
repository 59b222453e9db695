/*
 * Pins the title and tone of the status line for the listed statuses, and what makes two statuses
 * equal. Statuses with a display name come from their own factories, the others from one factory
 * that takes the kind. The title and tone are then read from the status alone, so the checks need
 * no running stream.
 */
#include "ui/core/companion_status_line_policy.h"

#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

using Kind = CompanionStatusLinePolicy::Status::Kind;
using Status = CompanionStatusLinePolicy::Status;

TEST(CompanionStatusLinePolicyTest, EveryStatusHasItsExactTitleAndTone) {
  struct Case {
    Status status;
    const char* title;
    CompanionStatusTone tone;
  };
  // The name is appended with no special case for an empty one: streaming("") keeps the separator
  // and the blank after it.
  const Case cases[] = {
      {Status::streamingTest("Built-in Display"), "Streaming test \xC2\xB7 Built-in Display",
       CompanionStatusTone::success},
      {Status::streaming("Studio Display"), "Streaming \xC2\xB7 Studio Display", CompanionStatusTone::success},
      {Status::streaming(""), "Streaming \xC2\xB7 ", CompanionStatusTone::success},
      {Status::plain(Kind::off), "Off", CompanionStatusTone::off},
      {Status::plain(Kind::tailscaleNotConnected), "Tailscale isn\xE2\x80\x99t connected",
       CompanionStatusTone::warning},
      {Status::plain(Kind::needsAttention), "Needs attention", CompanionStatusTone::warning},
      {Status::plain(Kind::preparingStream), "Preparing the stream\xE2\x80\xA6", CompanionStatusTone::progress},
      {Status::plain(Kind::setupRequired), "Setup required", CompanionStatusTone::warning},
      {Status::plain(Kind::starting), "Starting\xE2\x80\xA6", CompanionStatusTone::progress},
      {Status::plain(Kind::readyWaitingForDevice), "Ready \xC2\xB7 waiting for your device",
       CompanionStatusTone::success},
      {Status::plain(Kind::readyConnected), "Ready \xC2\xB7 connected", CompanionStatusTone::success},
      {Status::plain(Kind::ready), "Ready", CompanionStatusTone::success},
  };
  for (const Case& c : cases) {
    // The expected title labels the row in a failure message.
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.status.title(), c.title);
    EXPECT_EQ(c.status.tone(), c.tone);
  }
}

TEST(CompanionStatusLinePolicyTest, StatusesAreEqualOnlyForTheSameCaseAndName) {
  EXPECT_EQ(Status::streaming("A"), Status::streaming("A"));
  EXPECT_NE(Status::streaming("A"), Status::streaming("B"));
  EXPECT_NE(Status::streaming("A"), Status::streamingTest("A"));
  // Both of these have the success tone and neither has a name, so only the kind can tell them
  // apart.
  EXPECT_NE(Status::plain(Kind::ready), Status::plain(Kind::readyConnected));
  // The name is appended unchanged, with nothing after it.
  EXPECT_EQ(Status::streaming(" x ").title(), "Streaming \xC2\xB7  x ");
}

}  // namespace
}  // namespace tandrel::ui
