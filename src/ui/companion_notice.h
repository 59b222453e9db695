#pragma once

#include "ui/companion_card_frame.h"
#include "ui/core/companion_notice_content.h"

class QPushButton;

namespace tandrel::ui {

class CompanionLinkButton;
class CompanionRowSymbol;
class CompanionTextLabel;
class UrlOpener;

// A short message block: a tinted symbol, an optional title and message that
// wrap onto as many lines as they need, and an optional button or link,
// either on a card or bare. Only the parts the notice has exist as widgets.
class CompanionNotice : public CompanionCardFrame {
 public:
  // `opener` opens the link and must outlive this.
  CompanionNotice(CompanionNoticeContent content, UrlOpener& opener, QWidget* parent = nullptr);

  // The Tailscale notice: both windows show it.
  static CompanionNoticeContent tailscale(const std::optional<std::string>& extra) { return tailscaleNotice(extra); }
  static constexpr std::string_view tailscaleDownloadURL = kTailscaleDownloadURL;

  // The one field that may change after construction.
  void setHasCard(bool hasCard);
  bool hasCard() const { return content_.hasCard; }
  const CompanionNoticeContent& content() const { return content_; }

  CompanionRowSymbol& symbol() const { return *symbol_; }
  // Null when the notice has no such part.
  CompanionTextLabel* titleLabel() const { return title_; }
  CompanionTextLabel* messageLabel() const { return message_; }
  QPushButton* button() const { return button_; }
  CompanionLinkButton* link() const { return link_; }

 private:
  CompanionNoticeContent content_;
  UrlOpener& opener_;
  CompanionRowSymbol* symbol_;
  CompanionTextLabel* title_ = nullptr;
  CompanionTextLabel* message_ = nullptr;
  QPushButton* button_ = nullptr;
  CompanionLinkButton* link_ = nullptr;
};

}  // namespace tandrel::ui
