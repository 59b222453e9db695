/*
 * Asks the X server which window owns the settings selection of one screen, fetches that window's
 * settings property and walks its bytes for one integer, which it returns in seconds. Each step
 * needs the result of the one before, and a failure at any of them gives an empty result, leaving
 * the choice of a default to the caller. The calls wait for the server's replies.
 */
#include "platform/x11_input/xsettings_double_click.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tandrel::platform::x11 {
namespace {

constexpr std::string_view kDoubleClickTime = "Net/DoubleClickTime";

// Creates the atom if the server lacks it, so XCB_ATOM_NONE here means the request itself failed.
xcb_atom_t atomNamed(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
  std::free(reply);
  return atom;
}

// Reads the settings blob: byte order, serial, count, then each setting
// as type, name, serial and value, every part padded to 4 bytes.
class SettingsReader {
 public:
  SettingsReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Walks the settings in order, since each one's length is known only after reading it. Resetting
  // the offset and byte order here lets it be called again.
  std::optional<std::int32_t> integer(std::string_view wanted) {
    if (size_ < 12) return std::nullopt;
    bigEndian_ = data_[0] == 1;  // MSBFirst
    offset_ = 8;
    auto count = card32();
    for (std::uint32_t index = 0; count && index < *count; ++index) {
      if (offset_ + 4 > size_) return std::nullopt;
      const std::uint8_t type = data_[offset_];
      // Steps over the type byte and one byte of padding.
      offset_ += 2;
      auto nameLength = card16();
      if (!nameLength || offset_ + *nameLength > size_) return std::nullopt;
      const std::string_view name(reinterpret_cast<const char*>(data_ + offset_), *nameLength);
      // For the 19-byte "Net/DoubleClickTime" this moves 20 + 4 = 24 bytes, to the value.
      offset_ += padded(*nameLength) + 4;  // the name, then its serial
      switch (type) {
        case 0: {  // integer
          // Read even when the name differs, to bring the offset to the next setting.
          auto value = card32();
          if (!value) return std::nullopt;
          if (name == wanted) return static_cast<std::int32_t>(*value);
          break;
        }
        case 1: {  // string
          auto length = card32();
          if (!length) return std::nullopt;
          offset_ += padded(*length);
          break;
        }
        case 2:  // colour
          offset_ += 8;
          break;
        default:
          // The length of an unknown type is unknown, so the next setting cannot be found.
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  static std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }
  std::optional<std::uint16_t> card16() {
    if (offset_ + 2 > size_) return std::nullopt;
    const std::uint8_t* p = data_ + offset_;
    offset_ += 2;
    return static_cast<std::uint16_t>(bigEndian_ ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
  }
  // Bytes 00 00 01 90 give 400 when big-endian; little-endian data holds them as 90 01 00 00.
  std::optional<std::uint32_t> card32() {
    if (offset_ + 4 > size_) return std::nullopt;
    const std::uint8_t* p = data_ + offset_;
    offset_ += 4;
    if (bigEndian_) return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }

  // Borrowed from the caller, who must keep the bytes alive while reading.
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool bigEndian_ = false;
};

}  // namespace

std::optional<double> xsettingsDoubleClickInterval(xcb_connection_t* c, int screen) {
  const xcb_atom_t selection = atomNamed(c, "_XSETTINGS_S" + std::to_string(screen));
  const xcb_atom_t property = atomNamed(c, "_XSETTINGS_SETTINGS");
  if (selection == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return std::nullopt;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const xcb_window_t window = owner == nullptr ? xcb_window_t{XCB_WINDOW_NONE} : owner->owner;
  std::free(owner);
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  // A settings blob is small; 64 KiB is far beyond any real one.
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, property, 0, 16384), nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<double> interval;
  // A missing property comes back with format 0 and leaves the interval empty.
  if (reply->format == 8) {
    SettingsReader reader(static_cast<const std::uint8_t*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    // 400 becomes 0.4 seconds; zero and negative values count as not announced.
    if (auto milliseconds = reader.integer(kDoubleClickTime); milliseconds && *milliseconds > 0) {
      interval = *milliseconds / 1000.0;
    }
  }
  // The reader points into this reply, so it is freed only after the read.
  std::free(reply);
  return interval;
}

}  // namespace tandrel::platform::x11
