#pragma once

#include <memory>
#include <string>

#include "runtime/curtain_backend.h"

namespace tandrel::platform::x11 {

struct GammaCurtainPaths {
  std::string keeperExecutable;  // tandrel-curtain-keeper
  std::string displayName;       // the X display to blank
  std::string stateFile;         // where the keeper saves the ramps; empty: no curtain
};

// The curtain over zeroed gamma ramps, held by a keeper process (see
// curtain_keeper.h) so that the screens come back however the companion
// ends.
std::unique_ptr<runtime::CurtainBackend> makeGammaCurtainBackend(GammaCurtainPaths paths);

// Runs the keeper once to put back ramps that a killed keeper left black;
// called when the companion starts. True when the keeper ran.
bool restoreCurtainLeftovers(const GammaCurtainPaths& paths);

// The user's runtime folder (xdg::userRuntimeFolder) "/tandrel-companion-curtain-"
// + the display name with every character but letters and digits as "_";
// empty, and logged, when that folder is not private (another user could
// plant ramps or a lock there), which leaves the curtain unavailable.
std::string defaultCurtainStateFile(const std::string& displayName);

}  // namespace tandrel::platform::x11
