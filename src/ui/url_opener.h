#pragma once

#include <string>

namespace tandrel::ui {

// Opens an address with the desktop's default handler (the web browser).
// Main thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url) = 0;
};

}  // namespace tandrel::ui
