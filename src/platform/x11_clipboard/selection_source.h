#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tandrel::platform::x11 {

// One X selection as its reader needs it: who holds it, what the holder
// offers and its value in one of those forms. Each call blocks, one at a
// time, on the reader's thread; the holder is waited for while it keeps
// sending, and given up once it has sent nothing for a second. Over XCB in
// the companion, scripted in tests.
class SelectionSource {
 public:
  // The holder, and how many changes of the selection had been seen when
  // it was asked: the same window taking the selection again is a new
  // owner.
  struct Owner {
    std::uint32_t window = 0;
    std::uint64_t changes = 0;
    bool operator==(const Owner&) const = default;
  };
  struct Targets {
    bool gaveUp = false;
    std::vector<std::string> names;
  };
  struct Transfer {
    enum class Status : std::uint8_t { converted, refused, oversized, gaveUp };
    Status status = Status::refused;
    std::string type;   // the name of the type the holder wrote
    base::Bytes bytes;  // converted only
    std::size_t size = 0;  // converted: bytes.size(); oversized: at least this many
  };

  virtual ~SelectionSource() = default;

  // None when no client holds the selection.
  virtual std::optional<Owner> owner() = 0;
  // The names of the holder's TARGETS; none when it refuses them.
  virtual Targets targets() = 0;
  // The value as `target`, read to its end (also in INCR pieces) unless it
  // is larger than `limit`.
  virtual Transfer transfer(const std::string& target, std::size_t limit) = 0;
};

}  // namespace tandrel::platform::x11
