/*
 * Blanks the physical screens through a backend and keeps one flag telling whether the curtain is
 * up. enable() sets it once the backend reports black screens, disable() lifts the curtain, and
 * noteEnded() clears the flag when the screens came back by themselves. A curtain still up is
 * lifted on destruction.
 */
#include "runtime/companion_curtain_controller.h"

#include <utility>

#include "base/log.h"
#include "runtime/companion_curtain_error.h"

namespace tandrel::runtime {
namespace {

constexpr base::Logger kLog("curtain");

// Merges several lambdas into one callable for std::visit; a result type that no lambda accepts
// does not compile.
template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

class NoPhysicalDisplayCurtainBackend final : public CurtainBackend {
 public:
  BlankResult blank() override { return NoPhysicalDisplay{}; }
  void unblank() override {}
};

}  // namespace

std::shared_ptr<CurtainBackend> makeNoPhysicalDisplayCurtainBackend() {
  return std::make_shared<NoPhysicalDisplayCurtainBackend>();
}

CompanionCurtainController::CompanionCurtainController(std::shared_ptr<CurtainBackend> backend)
    : backend_(std::move(backend)) {}

CompanionCurtainController::~CompanionCurtainController() { disable(); }

std::optional<std::string> CompanionCurtainController::enable() {
  // Asked even when up: the backend answers Blanked only for black screens.
  return std::visit(Overloaded{
                        [&](CurtainBackend::Blanked) -> std::optional<std::string> {
                          if (!isEnabled_) kLog.info("Curtain up");
                          isEnabled_ = true;
                          return std::nullopt;
                        },
                        [](CurtainBackend::NoPhysicalDisplay) -> std::optional<std::string> {
                          // This answer and a failure leave isEnabled_ as it was, so a curtain
                          // already up can still be lifted by disable().
                          return description(CompanionCurtainError::noPhysicalDisplay);
                        },
                        [](const CurtainBackend::Failed& failed) -> std::optional<std::string> {
                          kLog.error("Curtain failed: " + failed.description);
                          return failed.description;
                        },
                    },
                    backend_->blank());
}

bool CompanionCurtainController::noteEnded() {
  if (!isEnabled_) return false;
  // With the flag cleared, a later disable() does not call unblank(), and a second report returns
  // false.
  isEnabled_ = false;
  kLog.error("Curtain dropped: the screens came back while it was up");
  return true;
}

void CompanionCurtainController::disable() {
  if (!isEnabled_) return;
  backend_->unblank();
  isEnabled_ = false;
  kLog.info("Curtain down");
}

}  // namespace tandrel::runtime
