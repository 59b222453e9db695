/*
 * Maps each refusal kind to its fixed English sentence.
 */
#include "runtime/companion_runtime_error.h"

namespace tandrel::runtime {

std::string CompanionRuntimeError::errorDescription() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // kind added without its text.
  switch (kind) {
    case Kind::unknownDisplay:
      return "The requested display is no longer available.";
    case Kind::streamBusy:
      return "The video stream is already in use by another iPad.";
    case Kind::notStreamOwner:
      return "This session does not control the video stream.";
    case Kind::notAdaptiveStream:
      return "The active video stream is not adaptive.";
  }
  return "The requested display is no longer available.";  // unreachable: every kind is handled above
}

}  // namespace tandrel::runtime
