#pragma once

#include "ui/url_opener.h"

namespace tandrel::platform {

// Opens addresses with the desktop's default handler (xdg-open through Qt).
class QtUrlOpener final : public ui::UrlOpener {
 public:
  void open(const std::string& url) override;
};

}  // namespace tandrel::platform
