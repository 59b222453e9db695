/*
 * Lets a test feed input events to the executor one at a time and see either the error text or
 * what reached a fake backend. The static builders make an event, run() executes it and drains the
 * virtual-time scheduler, and advance() moves the clock in between. One execution state is passed
 * along for the whole test, so the order of events matters, and a layout has to be set before the
 * events meant to use it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/runtime/fake_input_backend.h"
#include "platform/icu/icu_unicode_text.h"
#include "platform/xkb/xkb_keyboard_layout.h"
#include "runtime/companion_input_executor.h"

namespace tandrel::runtime {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the event types. Each one returns to std::dec because the stream would otherwise
// print later numbers in hex.
inline void PrintTo(const CompanionMouseEvent& e, std::ostream* out) {
  *out << "mouse{type " << static_cast<int>(e.type) << ", button " << int(e.mouseButton) << ", " << e.x << ","
       << e.y << ", clicks " << e.clickState << ", mods 0x" << std::hex << e.modifiers << std::dec << "}";
}
inline void PrintTo(const CompanionScrollEvent& e, std::ostream* out) {
  *out << "scroll{" << e.wheel1 << ", " << e.wheel2 << ", mods 0x" << std::hex << e.modifiers << std::dec << "}";
}
inline void PrintTo(const CompanionKeyboardEvent& e, std::ostream* out) {
  *out << "key{" << e.keyCode << (e.isDown ? " down" : " up") << ", flags 0x" << std::hex << e.flags() << std::dec
       << "}";
}
inline void PrintTo(const CompanionUnicodeTextEvent& e, std::ostream* out) {
  *out << "text{\"" << e.text << "\", mods 0x" << std::hex << e.modifiers << std::dec << "}";
}

}  // namespace tandrel::runtime

namespace tandrel::testing {

// The executor over a recording backend on virtual time.
class InputExecutorFixture : public ::testing::Test {
 protected:
  using Event = protocol::CompanionInputEvent;
  using Kind = protocol::CompanionInputKind;
  using Button = protocol::CompanionPointerButton;
  using Posted = FakeInputBackend::Posted;

  // The queue's shared pointer has a deleter that does nothing: makeExecutor() hands out a
  // reference, and the executor stays the scheduler's.
  InputExecutorFixture()
      : queue_(&scheduler_.makeExecutor(), [](base::Executor*) {}),
        backend(std::make_shared<FakeInputBackend>()),
        layout(std::make_shared<runtime::CompanionKeyboardLayoutCache>(platform::makeIcuUnicodeText())),
        executor({queue_, backend, layout, &scheduler_}),
        state(std::make_shared<runtime::CompanionInputExecutionState>()) {}

  // Runs one event to its completion; the error text, or none on success.
  std::optional<std::string> run(const Event& event) {
    std::optional<runtime::CompanionInputExecutor::Result> result;
    // The completion writes to a local variable, which is why the scheduler is drained before the
    // result is read.
    executor.execute(event, state, [&](runtime::CompanionInputExecutor::Result r) { result = std::move(r); });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(result.has_value()) << "the completion did not run";
    // A Result that tests true is a success. A missing one also gives none, but the expectation
    // above has then already failed the test.
    if (!result || *result) return std::nullopt;
    return result->error().errorDescription();
  }
  void releaseAll(bool deactivate) {
    executor.releaseAll(state, deactivate);
    scheduler_.runUntilIdle();
  }
  void useLayout(const std::string& name, const std::string& variant = "") {
    auto compiled = platform::xkb::XkbKeyboardLayout::fromNames({name, variant, ""});
    // A failed assertion leaves only this helper; the calling test goes on with the earlier
    // layout.
    ASSERT_TRUE(compiled) << compiled.error();
    layout->rebuild(compiled->get());
  }
  void advance(double seconds) {
    scheduler_.advance(std::chrono::duration_cast<base::Executor::Duration>(std::chrono::duration<double>(seconds)));
  }

  static Event move(double x, double y) {
    Event e;
    e.kind = Kind::pointerMove;
    e.x = x;
    e.y = y;
    return e;
  }
  static Event button(Button b, bool down, double x, double y) {
    Event e;
    e.kind = Kind::pointerButton;
    e.button = b;
    e.isDown = down;
    e.x = x;
    e.y = y;
    return e;
  }
  // Without a character or modifiers the fields stay absent, which is distinct from an empty
  // string or zero flags.
  static Event key(std::uint16_t code, bool down, std::optional<std::string> character = std::nullopt,
                   std::optional<std::uint64_t> modifiers = std::nullopt) {
    Event e;
    e.kind = Kind::key;
    e.keyCode = code;
    e.isDown = down;
    e.character = std::move(character);
    e.modifiers = modifiers;
    return e;
  }
  static Event text(std::string value, std::optional<std::uint64_t> modifiers = std::nullopt) {
    Event e;
    e.kind = Kind::text;
    e.text = std::move(value);
    e.modifiers = modifiers;
    return e;
  }
  // Either axis can be left out, which is not the same as a delta of 0.
  static Event scroll(std::optional<double> dx, std::optional<double> dy) {
    Event e;
    e.kind = Kind::scroll;
    e.deltaX = dx;
    e.deltaY = dy;
    return e;
  }

 private:
  // Declared before the queue and the executor that point into it, so it is destroyed after them.
  base::ManualScheduler scheduler_;
  std::shared_ptr<base::Executor> queue_;

 protected:
  std::shared_ptr<FakeInputBackend> backend;
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> layout;
  runtime::CompanionInputExecutor executor;
  std::shared_ptr<runtime::CompanionInputExecutionState> state;
};

}  // namespace tandrel::testing
