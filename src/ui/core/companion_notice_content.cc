/*
 * Builds the content of the menu's notices as plain data: symbol, colour, texts and an optional
 * action. The drawing is left to whoever receives the struct, and noticeMessageStyle tells it how
 * to set the message depending on whether there is a title.
 */
#include "ui/core/companion_notice_content.h"

namespace tandrel::ui {
namespace {

constexpr const char* kWarningSymbol = "exclamationmark.triangle.fill";

}  // namespace

// The blank goes in only between two non-empty parts: "A" with "B" gives "A B", while an empty
// sentence with "B" gives "B".
std::string joinNoticeMessage(std::string_view sentence, const std::optional<std::string>& extra) {
  std::string joined(sentence);
  if (extra && !extra->empty()) {
    if (!joined.empty()) joined += ' ';
    joined += *extra;
  }
  return joined;
}

// The braces fill the fields by position. Title and message have the same type, so swapping them
// would still compile.
CompanionNoticeContent tailscaleNotice(const std::optional<std::string>& extra) {
  return {kWarningSymbol,
          CompanionThemeColor::warning,
          "Tailscale isn\u2019t connected on this computer",
          joinNoticeMessage("Tandrel Companion only works over your Tailscale network. Install Tailscale, then sign in "
                            "on this computer and on your iPad or iPhone with the same account.",
                            extra),
          CompanionNoticeAction::link("Get Tailscale for Linux", std::string(kTailscaleDownloadURL)),
          true};
}

CompanionNoticeContent localNetworkNotice() {
  return {"wifi",
          CompanionThemeColor::warning,
          "Local Network access is off",
          "iPads and iPhones on this Wi\u2011Fi can\u2019t find this Mac by themselves. Allow it in System Settings "
          "\u203A Privacy & Security \u203A Local Network.",
          std::nullopt,
          true};
}

CompanionNoticeContent errorNotice(std::string message) {
  return {kWarningSymbol, CompanionThemeColor::warning, std::nullopt, std::move(message), std::nullopt, true};
}

// The callback is moved into the action, so whatever it captures must stay valid as long as the
// notice can be pressed.
CompanionNoticeContent streamingTestNotice(std::function<void()> stop) {
  return {"rectangle.inset.filled.badge.record",
          CompanionThemeColor::accent,
          "Streaming test in progress",
          "Started from Settings \u203A Video. It only checks that this computer can stream.",
          CompanionNoticeAction::button("Stop", std::move(stop)),
          true};
}

// The minimum height goes with the font size: 14 for the 11-pixel subheadline, 16 for the 13-pixel
// body.
NoticeMessageStyle noticeMessageStyle(bool hasTitle) {
  if (hasTitle) return {CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14};
  return {CompanionTextStyle::body, CompanionThemeColor::primaryText, 16};
}

}  // namespace tandrel::ui
