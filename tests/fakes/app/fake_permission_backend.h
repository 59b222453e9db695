#pragma once

#include <atomic>

#include "app/companion_permission_backend.h"

namespace tandrel::testing {

// Scripted permissions. `screenCaptureGranted` is what this process sees;
// `grantedToNewProcess` what a probe would report (a grant that reaches only
// processes started after it). Safe from any thread.
class FakePermissionBackend final : public app::CompanionPermissionBackend {
 public:
  std::atomic<bool> screenCaptureGranted{false};
  std::atomic<bool> trusted{false};
  std::atomic<bool> grantedToNewProcess{false};
  std::atomic<int> probeCount{0};

  bool screenCaptureAccessGranted() override { return screenCaptureGranted; }
  bool accessibilityTrusted() override { return trusted; }
  bool screenRecordingGrantedToNewProcess() override {
    ++probeCount;
    return grantedToNewProcess;
  }
};

}  // namespace tandrel::testing
