/*
 * Names the text styles and describes the font that fontDescription returns for a style.
 */
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::ui {

// A new style also needs a case in fontDescription, or it falls back to 13-pixel regular.
enum class CompanionTextStyle : std::uint8_t {
  title,
  headline,
  body,
  subheadline,
  subheadlineEmphasized,
  caption,
  captionMonospaced,
  code,
  largeCode,
};

enum class FontWeight { regular, semibold, bold };

// A font in logical pixels (one point is one logical pixel).
struct FontDescription {
  std::string family;
  int pixelSize = 13;
  FontWeight weight = FontWeight::regular;
  bool operator==(const FontDescription&) const = default;
};

inline constexpr const char* kProportionalFamily = "DejaVu Sans";
inline constexpr const char* kMonospacedFamily = "DejaVu Sans Mono";

FontDescription fontDescription(CompanionTextStyle style);

}  // namespace tandrel::ui
