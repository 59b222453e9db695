#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace tandrel::runtime {

// The kinds of value the runtime puts on or takes from the clipboard.
// Strings and URLs travel as UTF-8 bytes.
enum class PasteboardType : std::uint8_t { png, rtf, url, string };

// The most bytes a read takes of a type: the largest content of its kind a
// device may be sent, and for a plain string the largest message.
std::size_t pasteboardReadLimit(PasteboardType type);

// One type's value as read.
struct PasteboardValue {
  base::Bytes bytes;
  // What the clipboard holds. Above bytes.size(), with no bytes, when the
  // value was larger than its type's read limit and was left unread.
  std::size_t size = 0;

  bool isOversized() const { return size > bytes.size(); }
  bool operator==(const PasteboardValue&) const = default;
};

// What one read found.
struct PasteboardReading {
  // The types asked for that the clipboard holds; an empty value counts.
  std::map<PasteboardType, PasteboardValue> values;
  // The application holding the clipboard stopped answering: the clipboard
  // reads as empty, and that is nothing to remember as its content.
  bool ownerGaveNoAnswer = false;

  const PasteboardValue* find(PasteboardType type) const {
    auto found = values.find(type);
    return found == values.end() ? nullptr : &found->second;
  }
};

// The desktop's clipboard as the runtime uses it. Main executor only.
// Writes may block while the desktop takes them; callers bracket them as
// expected blocking. Reads never block: what another application holds
// comes back later.
class Pasteboard {
 public:
  using ReadCompletion = std::function<void(std::shared_ptr<const PasteboardReading>)>;

  virtual ~Pasteboard() = default;

  // Moves on with every change of the clipboard, the runtime's own writes
  // included (before write() returns). Never negative.
  virtual std::int64_t changeCount() = 0;

  // Reads the values of `types` and calls `completion` once with them, on
  // the main executor, possibly before read() returns. A URL is the first
  // one the clipboard lists.
  virtual void read(std::vector<PasteboardType> types, ReadCompletion completion) = 0;

  // Clears the clipboard and puts exactly this one value on it. Strings
  // and URLs must be valid UTF-8.
  virtual void write(PasteboardType type, base::ByteView value) = 0;
};

}  // namespace tandrel::runtime
