/*
 * Tracks which buttons and keys a device holds, so they can be let go later, and counts repeated
 * presses for multi-clicks. record() feeds applied events into two press-ordered lists and a last
 * pointer position; drain() turns those into releases and empties them. Click counting keeps its
 * own state and doesn't read the ledger.
 */
#include "runtime/companion_input_ledger.h"

#include <algorithm>
#include <cmath>

namespace tandrel::runtime {
namespace {

// A repeated press keeps its first place in the order, so one release entry covers it.
template <class T>
void appendOnce(std::vector<T>& items, T item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

template <class T>
void removeItem(std::vector<T>& items, T item) {
  items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

}  // namespace

void CompanionInputLedger::record(const protocol::CompanionInputEvent& applied) {
  using Kind = protocol::CompanionInputKind;
  // Moves count too, so a button held through a drag is released where the drag got to, not where
  // it was pressed.
  if ((applied.kind == Kind::pointerMove || applied.kind == Kind::pointerButton) && applied.x && applied.y) {
    lastPointerPosition = std::make_pair(*applied.x, *applied.y);
  }
  if (applied.kind == Kind::pointerButton && applied.button && applied.isDown) {
    if (*applied.isDown) {
      appendOnce(pressedButtons, *applied.button);
    } else {
      removeItem(pressedButtons, *applied.button);
    }
  }
  if (applied.kind == Kind::key && applied.keyCode && applied.isDown) {
    if (*applied.isDown) {
      appendOnce(pressedKeyCodes, *applied.keyCode);
    } else {
      removeItem(pressedKeyCodes, *applied.keyCode);
    }
  }
}

CompanionInputLedger::Drained CompanionInputLedger::drain() {
  Drained drained;
  if (lastPointerPosition) {
    for (auto button = pressedButtons.rbegin(); button != pressedButtons.rend(); ++button) {
      drained.pointerReleases.push_back({*button, lastPointerPosition->first, lastPointerPosition->second});
    }
  }
  drained.keyCodes.assign(pressedKeyCodes.rbegin(), pressedKeyCodes.rend());
  pressedButtons.clear();
  pressedKeyCodes.clear();
  lastPointerPosition.reset();
  return drained;
}

std::int64_t CompanionPointerClickTracker::clickCount(const protocol::CompanionInputEvent& event, double now,
                                                      double interval) {
  if (event.kind != protocol::CompanionInputKind::pointerButton || !event.button || !event.isDown || !event.x ||
      !event.y) {
    return 1;
  }
  // A release isn't checked for time or distance, so a long or dragged press still ends with the
  // count it began with.
  if (!*event.isDown) return lastPress && lastPress->button == *event.button ? lastPress->count : 1;
  std::int64_t count = 1;
  // Compared with the previous press, not the first of the run: with an interval of 0.5, presses
  // at 0, 0.4 and 0.8 on one spot count 1, 2, 3. A shift of exactly 4 points on an axis still
  // counts; 5 starts again at 1.
  if (lastPress && lastPress->button == *event.button && now - lastPress->timestamp <= interval &&
      std::fabs(*event.x - lastPress->x) <= kRadius && std::fabs(*event.y - lastPress->y) <= kRadius) {
    count = lastPress->count + 1;
  }
  lastPress = Press{*event.button, now, *event.x, *event.y, count};
  return count;
}

}  // namespace tandrel::runtime
