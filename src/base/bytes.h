#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

// Lower-case hex, for tests and diagnostics.
std::string toHex(ByteView bytes);
// Parses hex of either case; empty optional-like result via ok flag.
bool fromHex(std::string_view hex, Bytes& out);

}  // namespace tandrel::base
