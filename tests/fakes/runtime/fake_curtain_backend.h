#pragma once

#include <utility>

#include "runtime/curtain_backend.h"

namespace tandrel::testing {

// Blanks nothing; answers with the scripted result and counts the calls.
class FakeCurtainBackend final : public runtime::CurtainBackend {
 public:
  // Like the real one: blanking while blank does nothing new.
  BlankResult blank() override {
    if (isBlank_) return Blanked{};
    ++blankCount_;
    if (std::holds_alternative<Blanked>(result_)) isBlank_ = true;
    return result_;
  }
  void unblank() override {
    ++unblankCount_;
    isBlank_ = false;
  }
  void setEndHandler(EndHandler handler) override { endHandler_ = std::move(handler); }

  // What holds the screens black goes away by itself.
  void endByItself() {
    isBlank_ = false;
    if (endHandler_) endHandler_();
  }

  void setResult(BlankResult result) { result_ = std::move(result); }
  int blankCount() const { return blankCount_; }
  int unblankCount() const { return unblankCount_; }
  bool isBlank() const { return isBlank_; }

 private:
  BlankResult result_ = Blanked{};
  int blankCount_ = 0;
  int unblankCount_ = 0;
  bool isBlank_ = false;
  EndHandler endHandler_;
};

}  // namespace tandrel::testing
