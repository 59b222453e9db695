#pragma once

#include <memory>
#include <string>

#include "runtime/curtain_backend.h"

namespace tandrel::platform::x11 {

struct GammaCurtainPaths {
  std::string keeperExecutable;  // tandrel-curtain-keeper
  std::string displayName;       // the X display to blank
  std::string stateFile;         // where the keeper saves the ramps
};

// The curtain over zeroed gamma ramps, held by a keeper process (see
// curtain_keeper.h) so that the screens come back however the companion
// ends.
std::unique_ptr<runtime::CurtainBackend> makeGammaCurtainBackend(GammaCurtainPaths paths);

// Runs the keeper once to put back ramps that a killed keeper left black;
// called when the companion starts. True when the keeper ran.
bool restoreCurtainLeftovers(const GammaCurtainPaths& paths);

// $XDG_RUNTIME_DIR (else /tmp) "/tandrel-companion-curtain-" + the display
// name with every character but letters and digits as "_".
std::string defaultCurtainStateFile(const std::string& displayName);

}  // namespace tandrel::platform::x11
