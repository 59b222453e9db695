#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/uuid.h"

namespace tandrel::files {

// A name-based UUID (version 5 bits) from the SHA-256 of the path's UTF-8
// bytes as received, so one path has one id in every listing, manifest and
// run.
base::Uuid stableItemID(std::string_view relativePath);

// Lower-case hex, two digits a byte.
std::string hexDigest(base::ByteView digest);

// True when any byte is not a hexadecimal digit of either case.
bool containsNonHexDigit(std::string_view text);

std::string asciiLowercase(std::string_view text);

}  // namespace tandrel::files
