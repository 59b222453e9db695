#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tandrel::runtime {

// What blanks the physical screens for the curtain. On X11 the screens'
// gamma ramps go to zero: scanout is black while the framebuffer, capture
// and input are untouched, so nothing needs leaving out of the capture.
// Main executor only.
class CurtainBackend {
 public:
  struct Blanked {};
  struct NoPhysicalDisplay {};
  struct Failed {
    std::string description;
  };
  using BlankResult = std::variant<Blanked, NoPhysicalDisplay, Failed>;

  // Runs on any thread when the screens came back by themselves while
  // blanked (what held them black went away); at most once per blank.
  using EndHandler = std::function<void()>;

  virtual ~CurtainBackend() = default;
  // Blanks every physical screen now and keeps screens connected later
  // black too, until unblank. Blanked only when the screens are black now.
  virtual BlankResult blank() = 0;
  // Puts the screens back as they were; never fails.
  virtual void unblank() = 0;
  // Set before the first blank; a backend that cannot end by itself ignores it.
  virtual void setEndHandler(EndHandler handler) { (void)handler; }
};

// For a companion without screens of its own: every blank finds none.
std::shared_ptr<CurtainBackend> makeNoPhysicalDisplayCurtainBackend();

}  // namespace tandrel::runtime
