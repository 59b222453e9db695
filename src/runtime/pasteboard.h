#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace tandrel::runtime {

// The kinds of value the runtime puts on or takes from the clipboard.
// Strings and URLs travel as UTF-8 bytes.
enum class PasteboardType : std::uint8_t { png, rtf, url, string };

// The desktop's clipboard as the runtime uses it. Main executor only (the
// clipboard belongs to the GUI thread). Reads and writes may block while
// another application answers; callers bracket them as expected blocking.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Moves on with every change of the clipboard, the runtime's own writes
  // included (before write() returns). Never negative.
  virtual std::int64_t changeCount() = 0;

  // The value of that type, empty when the clipboard holds it with no
  // bytes; none when the clipboard does not hold that type. A URL is the
  // first one the clipboard lists.
  virtual std::optional<base::Bytes> read(PasteboardType type) = 0;

  // Clears the clipboard and puts exactly this one value on it. Strings
  // and URLs must be valid UTF-8.
  virtual void write(PasteboardType type, base::ByteView value) = 0;
};

}  // namespace tandrel::runtime
