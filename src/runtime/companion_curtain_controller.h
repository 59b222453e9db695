#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/curtain_backend.h"

namespace tandrel::runtime {

// Blanks the computer's own screens while devices keep seeing and
// controlling it through the video stream. Shared by every session: the
// runtime decides when it goes up and down. Main executor only.
class CompanionCurtainController {
 public:
  explicit CompanionCurtainController(std::shared_ptr<CurtainBackend> backend);
  CompanionCurtainController(const CompanionCurtainController&) = delete;
  CompanionCurtainController& operator=(const CompanionCurtainController&) = delete;
  // Takes the curtain down: no black screen outlives the controller.
  ~CompanionCurtainController();

  // Blanks the screens; the error's description when it cannot. A curtain
  // that is up stays up; one that dropped by itself is blanked again.
  std::optional<std::string> enable();
  // The backend's end handler; the runtime hops it to the main executor.
  void setEndHandler(CurtainBackend::EndHandler handler) { backend_->setEndHandler(std::move(handler)); }
  // The screens came back by themselves: the curtain counts as down. False
  // when it was down already.
  bool noteEnded();
  // Never fails; only clears when the curtain is down.
  void disable();
  // Windows to leave out of the capture. The screens are blanked by their
  // gamma, not covered by windows, so there are none.
  std::set<std::uint32_t> windowNumbers() const { return {}; }
  bool isEnabled() const { return isEnabled_; }
  // At quit: the screens are uncovered before the process ends.
  void applicationWillTerminate() { disable(); }

 private:
  std::shared_ptr<CurtainBackend> backend_;
  bool isEnabled_ = false;
};

}  // namespace tandrel::runtime
