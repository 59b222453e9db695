/*
 * Ties clipboard types to X target names and turns what a holder wrote into the value passed on. A
 * reader tries the names from targetsFor in order, then gives the finished transfer to valueOf,
 * which rewrites only URI lists and Latin-1 text.
 */
#include "platform/x11_clipboard/clipboard_target_formats.h"

#include <array>
#include <string>

namespace tandrel::platform::x11 {
namespace {

using runtime::PasteboardType;

constexpr std::array<std::string_view, 1> kPng = {"image/png"};
constexpr std::array<std::string_view, 3> kRtf = {"text/rtf", "application/rtf", "text/richtext"};
constexpr std::array<std::string_view, 1> kUriList = {"text/uri-list"};
constexpr std::array<std::string_view, 5> kText = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                                   "text/plain"};

base::Bytes utf8FromLatin1(const base::Bytes& latin1) {
  base::Bytes utf8;
  utf8.reserve(latin1.size());
  for (std::uint8_t byte : latin1) {
    if (byte < 0x80) {
      utf8.push_back(byte);
    } else {
      // Latin-1 bytes equal their code points, so two bytes suffice: 0xE9 becomes 0xC3 0xA9.
      utf8.push_back(static_cast<std::uint8_t>(0xC0 | (byte >> 6)));
      utf8.push_back(static_cast<std::uint8_t>(0x80 | (byte & 0x3F)));
    }
  }
  return utf8;
}

}  // namespace

base::Bytes firstUri(const base::Bytes& list) {
  std::string_view rest = base::asText(list);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is taken whole and leaves nothing, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    return base::toBytes(line);
  }
  return {};
}

std::span<const std::string_view> targetsFor(PasteboardType type) {
  switch (type) {
    case PasteboardType::png:
      return kPng;
    case PasteboardType::rtf:
      return kRtf;
    case PasteboardType::url:
      return kUriList;
    case PasteboardType::string:
      return kText;
  }
  return {};
}

base::Bytes valueOf(PasteboardType type, const SelectionSource::Transfer& transfer) {
  if (type == PasteboardType::url) return firstUri(transfer.bytes);
  // Decided by the type the holder wrote, not the target asked for: a request for TEXT may be
  // answered with STRING.
  if (type == PasteboardType::string && transfer.type == "STRING") return utf8FromLatin1(transfer.bytes);
  return transfer.bytes;
}

}  // namespace tandrel::platform::x11
