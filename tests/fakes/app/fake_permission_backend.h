#pragma once

#include <atomic>
#include <optional>

#include "app/companion_permission_backend.h"
#include "fakes/app/atomic_permission_blocker.h"

namespace tandrel::testing {

// Scripted permissions. `screenCaptureGranted` is what this process sees;
// `grantedToNewProcess` what a probe would report (a grant that reaches only
// processes started after it); the blockers what the session lacks (none: a
// grant may come). Safe from any thread.
class FakePermissionBackend final : public app::CompanionPermissionBackend {
 public:
  std::atomic<bool> screenCaptureGranted{false};
  std::atomic<bool> trusted{false};
  std::atomic<bool> grantedToNewProcess{false};
  std::atomic<int> probeCount{0};
  AtomicPermissionBlocker screenBlocker;
  AtomicPermissionBlocker inputBlocker;

  bool screenCaptureAccessGranted() override { return screenCaptureGranted; }
  bool accessibilityTrusted() override { return trusted; }
  bool screenRecordingGrantedToNewProcess() override {
    ++probeCount;
    return grantedToNewProcess;
  }
  std::optional<app::CompanionPermissionBlocker> screenCaptureBlocker() override { return screenBlocker; }
  std::optional<app::CompanionPermissionBlocker> accessibilityBlocker() override { return inputBlocker; }
};

}  // namespace tandrel::testing
