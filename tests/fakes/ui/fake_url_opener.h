#pragma once

#include <string>
#include <vector>

#include "ui/url_opener.h"

namespace tandrel::testing {

// Records every address it is asked to open.
class FakeUrlOpener final : public ui::UrlOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

}  // namespace tandrel::testing
