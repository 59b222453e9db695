/*
 * Maps a curtain error to its English sentence; a value outside the enum gives an empty string.
 */
#include "runtime/companion_curtain_error.h"

namespace tandrel::runtime {

std::string description(CompanionCurtainError error) {
  switch (error) {
    case CompanionCurtainError::noPhysicalDisplay:
      return "No physical display is available for Curtain Mode.";
  }
  return {};
}

}  // namespace tandrel::runtime
