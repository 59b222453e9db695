#pragma once

// Network byte order for fixed-width integers, without alignment needs.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tandrel::base {

// Reads sizeof(T) bytes at `data`.
template <std::integral T>
constexpr T loadBigEndian(const std::uint8_t* data) {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<U>(value << 8 | data[i]);
  return static_cast<T>(value);
}

// Writes sizeof(T) bytes at `out`.
template <std::integral T>
constexpr void storeBigEndian(T value, std::uint8_t* out) {
  using U = std::make_unsigned_t<T>;
  U bits = static_cast<U>(value);
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(bits & 0xff);
    bits = static_cast<U>(bits >> 8);
  }
}

}  // namespace tandrel::base
