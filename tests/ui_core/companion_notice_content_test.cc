/*
 * Pins the wording, symbols, colours and actions of the notices as plain values, without drawing a
 * widget. The tests call the builder functions and compare the fields of what they return, so a
 * change of wording in a builder has to be made here as well. Texts are compared byte for byte,
 * and punctuation outside ASCII is written as UTF-8 byte escapes.
 */
#include "ui/core/companion_notice_content.h"

#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

// Serves both as the whole message and as the prefix of the joined one, so it must not end in a
// blank; the join supplies that.
constexpr const char* kTailscaleSentence =
    "Tandrel Companion only works over your Tailscale network. Install Tailscale, then sign in on this computer and on "
    "your iPad or iPhone with the same account.";

TEST(CompanionNoticeContentTest, TailscaleMessageIsTheSentenceOrTheSentenceAndTheExtraAfterOneBlank) {
  EXPECT_EQ(tailscaleNotice(std::nullopt).message, kTailscaleSentence);
  EXPECT_EQ(tailscaleNotice(std::string("Pairing starts here as soon as Tailscale connects.")).message,
            std::string(kTailscaleSentence) + " Pairing starts here as soon as Tailscale connects.");
  // An empty side brings no blank with it: an empty sentence leaves just "x", and an extra that is
  // present but empty leaves just "a".
  EXPECT_EQ(joinNoticeMessage("", std::string("x")), "x");
  EXPECT_EQ(joinNoticeMessage("a", std::string()), "a");
}

TEST(CompanionNoticeContentTest, MenuNoticesCarryTheirExactTexts) {
  const CompanionNoticeContent tailscale = tailscaleNotice(std::nullopt);
  EXPECT_EQ(tailscale.symbol, "exclamationmark.triangle.fill");
  EXPECT_EQ(tailscale.symbolColor, CompanionThemeColor::warning);
  EXPECT_EQ(tailscale.title, "Tailscale isn\xE2\x80\x99t connected on this computer");
  // ASSERT rather than EXPECT, because the next lines dereference the action and must not run
  // without one.
  ASSERT_TRUE(tailscale.action);
  EXPECT_EQ(tailscale.action->kind, CompanionNoticeAction::Kind::link);
  EXPECT_EQ(tailscale.action->label, "Get Tailscale for Linux");
  EXPECT_EQ(tailscale.action->destination, kTailscaleDownloadURL);
  EXPECT_TRUE(tailscale.hasCard);

  const CompanionNoticeContent local = localNetworkNotice();
  EXPECT_EQ(local.symbol, "wifi");
  EXPECT_EQ(local.title, "Local Network access is off");
  // The literal is split before "Fi" because F is a hex digit: unsplit, the compiler would read it
  // as part of the \x91 escape.
  EXPECT_EQ(local.message,
            "iPads and iPhones on this Wi\xE2\x80\x91" "Fi can\xE2\x80\x99t find this Mac by themselves. Allow it in "
            "System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Local Network.");
  EXPECT_FALSE(local.action);

  const CompanionNoticeContent error = errorNotice("Screen capture stopped because of an error.");
  EXPECT_EQ(error.symbol, "exclamationmark.triangle.fill");
  EXPECT_FALSE(error.title);
  EXPECT_EQ(error.message, "Screen capture stopped because of an error.");
  EXPECT_FALSE(error.action);

  int stops = 0;
  // The callback holds a reference to the counter, so the counter is declared first and outlives
  // the notice. The final count of 1 also shows that building the notice does not run the
  // callback.
  const CompanionNoticeContent test = streamingTestNotice([&stops] { ++stops; });
  EXPECT_EQ(test.symbol, "rectangle.inset.filled.badge.record");
  EXPECT_EQ(test.symbolColor, CompanionThemeColor::accent);
  EXPECT_EQ(test.title, "Streaming test in progress");
  EXPECT_EQ(test.message, "Started from Settings \xE2\x80\xBA Video. It only checks that this computer can stream.");
  ASSERT_TRUE(test.action);
  EXPECT_EQ(test.action->kind, CompanionNoticeAction::Kind::button);
  EXPECT_EQ(test.action->label, "Stop");
  test.action->perform();
  EXPECT_EQ(stops, 1);
}

TEST(CompanionNoticeContentTest, MessageIsDimmedSubheadlineUnderATitleAndPrimaryBodyAlone) {
  EXPECT_EQ(noticeMessageStyle(true),
            (NoticeMessageStyle{CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14}));
  EXPECT_EQ(noticeMessageStyle(false),
            (NoticeMessageStyle{CompanionTextStyle::body, CompanionThemeColor::primaryText, 16}));
}

}  // namespace
}  // namespace tandrel::ui
