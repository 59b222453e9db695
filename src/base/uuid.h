#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::base {

// A 128-bit identifier. Text is the canonical 8-4-4-4-12 hex form, read in
// either letter case and written upper case; the binary form is the 16 bytes
// in text order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random();  // version 4
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace tandrel::base
