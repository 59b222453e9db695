#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "base/published.h"
#include "base/uuid.h"

namespace tandrel::runtime {

// Which session owns the one video stream, its idleness told to
// subscribers at each change. Main executor only.
class CompanionStreamLease {
 public:
  struct Owned {
    base::Uuid sessionID;
    bool operator==(const Owned&) const = default;
  };
  // The session gave the stream up and the capture stop it started has not
  // finished yet.
  struct Releasing {
    base::Uuid sessionID;
    bool operator==(const Releasing&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  using State = std::variant<Owned, Releasing, Idle>;

  struct Replaced {
    base::Uuid previousOwner;
    bool operator==(const Replaced&) const = default;
  };
  struct Acquired {
    bool operator==(const Acquired&) const = default;
  };
  struct AlreadyOwner {
    bool operator==(const AlreadyOwner&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  using ClaimResult = std::variant<Replaced, Acquired, AlreadyOwner, Busy>;

  // Whether `session` may take the stream from the holder `holder`.
  using TakeOverCheck = std::function<bool(const base::Uuid& holder)>;

  // A start by session `me`: idle is acquired; a holder that may be taken
  // over (gone, or the same device) is replaced (owned) or acquired
  // (releasing); any other holder makes it busy.
  ClaimResult claim(const base::Uuid& me, const TakeOverCheck& canTakeOver);

  // Idle when owned or releasing by `sessionID`; false (unchanged) otherwise.
  bool release(const base::Uuid& sessionID);
  // Whoever held it.
  void set(State state);

  const State& state() const { return state_; }
  bool isOwnedBy(const base::Uuid& sessionID) const { return state_ == State{Owned{sessionID}}; }
  bool isReleasingBy(const base::Uuid& sessionID) const { return state_ == State{Releasing{sessionID}}; }
  bool isIdle() const { return std::holds_alternative<Idle>(state_); }
  const base::Published<bool>& idle() const { return idle_; }
  // The id of an owned lease; none when releasing or idle.
  std::optional<base::Uuid> owner() const;

 private:
  State state_ = Idle{};
  base::Published<bool> idle_{true};
};

}  // namespace tandrel::runtime
