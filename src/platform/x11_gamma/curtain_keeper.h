#pragma once

#include <string>

namespace tandrel::platform::x11 {

// The process that keeps the physical screens black while the companion
// lives. It saves every screen's gamma ramp to `stateFile`, zeroes the
// ramps, blanks screens connected later too, and restores the saved ramps
// when `controlFd` reaches end of file, which also happens when the
// companion dies in any way. A state file left by a keeper that was killed
// is restored first.
struct CurtainKeeperOptions {
  std::string displayName;
  std::string stateFile;
  bool restoreOnly = false;  // restore what a crash left, then exit
};

// Exit codes, and the single line written to `reportFd` once the screens
// are black or the keeper gave up:
//   0 "blanked N" (then "restored" at the end) or, restoring only, "restored"
//   3 "no-physical-display"
//   4 "error <text>"
inline constexpr int kCurtainKeeperNoPhysicalDisplay = 3;
inline constexpr int kCurtainKeeperFailed = 4;

int runCurtainKeeper(const CurtainKeeperOptions& options, int controlFd, int reportFd);

}  // namespace tandrel::platform::x11
