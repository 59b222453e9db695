#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/core/companion_text_style.h"
#include "ui/core/companion_theme_colors.h"

namespace tandrel::ui {

// A button or a link under a notice's text.
struct CompanionNoticeAction {
  enum class Kind { button, link };
  Kind kind = Kind::button;
  std::string label;
  std::function<void()> perform;  // button: runs on the main thread
  std::string destination;        // link: opened with the desktop's handler

  static CompanionNoticeAction button(std::string label, std::function<void()> perform) {
    return {Kind::button, std::move(label), std::move(perform), {}};
  }
  static CompanionNoticeAction link(std::string label, std::string destination) {
    return {Kind::link, std::move(label), {}, std::move(destination)};
  }
};

// What a notice draws.
struct CompanionNoticeContent {
  std::string symbol;
  CompanionThemeColor symbolColor = CompanionThemeColor::warning;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<CompanionNoticeAction> action;
  bool hasCard = true;
};

// The VPN provider's Linux download page.
inline constexpr std::string_view kTailscaleDownloadURL = "https://tailscale.com/download/linux";

// The present parts joined by single blanks; absent or empty parts skipped.
std::string joinNoticeMessage(std::string_view sentence, const std::optional<std::string>& extra);

CompanionNoticeContent tailscaleNotice(const std::optional<std::string>& extra);
CompanionNoticeContent localNetworkNotice();
CompanionNoticeContent errorNotice(std::string message);
CompanionNoticeContent streamingTestNotice(std::function<void()> stop);

// How the message is set: with a title it is the dimmed subheadline, alone
// it is the primary body text.
struct NoticeMessageStyle {
  CompanionTextStyle style = CompanionTextStyle::body;
  CompanionThemeColor color = CompanionThemeColor::primaryText;
  int minimumHeight = 16;
  bool operator==(const NoticeMessageStyle&) const = default;
};

NoticeMessageStyle noticeMessageStyle(bool hasTitle);

}  // namespace tandrel::ui
