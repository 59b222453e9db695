/*
 * Maps each kind of input error to the fixed sentence that errorDescription returns for it.
 */
#include "runtime/companion_input_error.h"

namespace tandrel::runtime {

std::string CompanionInputError::errorDescription() const {
  switch (kind) {
    case Kind::invalidCoordinates:
      return "Invalid pointer coordinates.";
    case Kind::invalidButton:
      return "Invalid pointer button.";
    case Kind::invalidScroll:
      return "Invalid scroll input.";
    case Kind::invalidKey:
      return "Invalid keyboard key.";
    case Kind::invalidText:
      return "Invalid keyboard text.";
    case Kind::creationFailed:
      return "The X server did not take the input event.";
    case Kind::sessionClosed:
      return "The control session is closed.";
  }
  // Reached only if `kind` holds a value outside the enumerators; it then reads the same as
  // creationFailed.
  return "The X server did not take the input event.";
}

}  // namespace tandrel::runtime
