#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tandrel::base {

// Standard alphabet with padding.
std::string base64Encode(ByteView bytes);

// The length of base64Encode(bytes) for `byteCount` bytes.
constexpr std::size_t base64EncodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

// Writes base64Encode(bytes) to `out`, which has room for
// base64EncodedLength(bytes.size()) characters, so a large record can hold
// its Base64 without a copy.
void base64EncodeTo(ByteView bytes, char* out);

// Strict: length a multiple of 4, standard alphabet, padding only at the
// end, no whitespace. "" decodes to no bytes.
std::optional<Bytes> base64Decode(std::string_view text);
// The same into `out`, whose memory is reused (a buffer that keeps its size
// is neither cleared nor faulted in again); false, with `out` unspecified,
// when the text is refused.
bool base64DecodeInto(std::string_view text, Bytes& out);

}  // namespace tandrel::base
