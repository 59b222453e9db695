#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"

namespace tandrel::testing {

// The exact message bytes zbarimg reads from a PNG image of a QR code; none
// when it finds no code. Needs zbarimg.
std::optional<std::string> zbarDecode(base::ByteView png);

}  // namespace tandrel::testing
