#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tandrel::base {

// Standard alphabet with padding.
std::string base64Encode(ByteView bytes);

// Strict: length a multiple of 4, standard alphabet, padding only at the
// end, no whitespace. "" decodes to no bytes.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tandrel::base
