// Input events through the input executor on a recording backend, with the
// tables of a real layout compiled by name, plus the text chunking and the
// layout lookups on their own. A script of lines, each an operation and its
// argument:
//
//   l<n>                  layout n of us, fr, de, ru, jp from now on
//   t<modifiers> <text>   a text event
//   k<code> <down> <modifiers> [<character>]  a key event
//   m<x> <y>              a pointer move;  s<dx> <dy>  a scroll
//   b<button> <down> <x> <y>  a pointer button (0 left, 1 right, 2 middle)
//   a<ms>                 time passes
//   r / R                 release everything / and end the session
//   c<limit> <text>       the text cut into chunks of at most <limit> units
//   y<text>               the text looked up in both tables
//
// Texts are made valid UTF-8 first, as the JSON reader guarantees.
// Checked: the chunks of a text are valid UTF-8, within the limit, put
// together give the text, and end between characters whenever every
// character fits; a text event posts exactly its text in chunks of at most
// 20 units; the typing table's key for a character types that character
// on the layout; after the session ends no key or button is left down.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../common/script_lines.h"
#include "base/manual_executor.h"
#include "base/utf8.h"
#include "fakes/runtime/fake_input_backend.h"
#include "platform/icu/icu_unicode_text.h"
#include "platform/xkb/xkb_keyboard_layout.h"
#include "runtime/companion_input_executor.h"
#include "runtime/companion_input_text_chunks.h"

namespace {

using tandrel::protocol::CompanionInputEvent;
using tandrel::protocol::CompanionInputKind;
using tandrel::protocol::CompanionPointerButton;
using tandrel::runtime::CompanionKeyboardLayoutCache;
using tandrel::runtime::CompanionUnicodeText;
using tandrel::testing::FakeInputBackend;
using XkbLayout = tandrel::platform::xkb::XkbKeyboardLayout;
using tandrel::fuzz::check;
using tandrel::fuzz::fields;
using tandrel::fuzz::number;

constexpr std::size_t kMaximumLines = 64;
constexpr const char* kLayoutNames[] = {"us", "fr", "de", "ru", "jp"};

const std::shared_ptr<CompanionUnicodeText>& unicodeText() {
  static const auto text = tandrel::platform::makeIcuUnicodeText();
  return text;
}

struct Layout {
  std::shared_ptr<XkbLayout> translator;
  std::shared_ptr<CompanionKeyboardLayoutCache> cache;
};

// Compiled once: a keymap takes milliseconds.
const std::vector<Layout>& layouts() {
  static const auto all = [] {
    std::vector<Layout> out;
    for (const char* name : kLayoutNames) {
      auto translator = XkbLayout::fromNames({name, "", ""});
      check(translator.hasValue());
      auto cache = std::make_shared<CompanionKeyboardLayoutCache>(unicodeText());
      cache->rebuild(translator->get());
      out.push_back({*translator, cache});
    }
    return out;
  }();
  return all;
}

std::uint32_t stateOf(std::uint64_t layoutFlags) {
  std::uint32_t state = 0;
  if (layoutFlags & tandrel::runtime::kLayoutShiftFlag) state |= tandrel::runtime::kShiftState;
  if (layoutFlags & tandrel::runtime::kLayoutOptionFlag) state |= tandrel::runtime::kOptionState;
  return state;
}

void checkChunks(const std::string& text, std::size_t limit) {
  const CompanionUnicodeText& unicode = *unicodeText();
  const auto chunks = tandrel::runtime::utf16Chunks(text, limit, unicode);
  const std::size_t bound = std::max<std::size_t>(limit, 2);
  std::string joined;
  std::set<std::size_t> ends;
  for (const auto& chunk : chunks) {
    check(!chunk.empty() && tandrel::base::isValidUtf8(chunk));
    check(tandrel::runtime::utf16Length(chunk) <= bound);
    joined += chunk;
    ends.insert(joined.size());
  }
  check(joined == text);
  std::set<std::size_t> characterEnds;
  bool everyCharacterFits = true;
  std::size_t offset = 0;
  for (const auto& character : unicode.characters(text)) {
    offset += character.size();
    characterEnds.insert(offset);
    everyCharacterFits = everyCharacterFits && tandrel::runtime::utf16Length(character) <= bound;
  }
  check(offset == text.size());
  if (everyCharacterFits) {
    for (const std::size_t end : ends) check(characterEnds.count(end) == 1);
  }
}

class Run {
 public:
  Run()
      : queue_(&scheduler_.makeExecutor(), [](tandrel::base::Executor*) {}),
        backend_(std::make_shared<FakeInputBackend>()),
        state_(std::make_shared<tandrel::runtime::CompanionInputExecutionState>()) {}

  void line(std::string_view text) {
    if (text.empty()) return;
    const std::string_view argument = text.substr(1);
    switch (text[0]) {
      case 'l': layout_ = number<std::size_t>(argument) % layouts().size(); break;
      case 't': textEvent(fields(argument, 2)); break;
      case 'k': keyEvent(fields(argument, 4)); break;
      case 'm':
      case 's': {
        const auto values = fields(argument, 2);
        if (values.size() < 2) return;
        CompanionInputEvent event;
        event.kind = text[0] == 'm' ? CompanionInputKind::pointerMove : CompanionInputKind::scroll;
        (text[0] == 'm' ? event.x : event.deltaX) = number<double>(values[0]);
        (text[0] == 'm' ? event.y : event.deltaY) = number<double>(values[1]);
        execute(std::move(event));
        break;
      }
      case 'b': buttonEvent(fields(argument, 4)); break;
      case 'a': scheduler_.advance(std::chrono::milliseconds(number<std::uint32_t>(argument) % 10'000)); break;
      case 'r':
      case 'R':
        executor().releaseAll(state_, text[0] == 'R');
        scheduler_.runUntilIdle();
        break;
      case 'c': {
        const auto values = fields(argument, 2);
        checkChunks(tandrel::base::toValidUtf8(values.back()), values.size() == 2 ? number<std::size_t>(values[0]) : 0);
        break;
      }
      case 'y': lookUp(tandrel::base::toValidUtf8(argument)); break;
      default: break;
    }
  }

  // The session ends: nothing may be left pressed.
  void finish() {
    executor().releaseAll(state_, true);
    scheduler_.runUntilIdle();
    std::set<std::uint16_t> keys;
    std::set<int> buttons;
    using Type = tandrel::runtime::CompanionMouseEventType;
    for (const auto& posted : backend_->posted()) {
      if (const auto* key = std::get_if<tandrel::runtime::CompanionKeyboardEvent>(&posted)) {
        if (key->isDown) {
          keys.insert(key->keyCode);
        } else {
          keys.erase(key->keyCode);
        }
      } else if (const auto* mouse = std::get_if<tandrel::runtime::CompanionMouseEvent>(&posted)) {
        if (mouse->type == Type::leftMouseDown || mouse->type == Type::rightMouseDown ||
            mouse->type == Type::otherMouseDown) {
          buttons.insert(mouse->mouseButton);
        } else if (mouse->type == Type::leftMouseUp || mouse->type == Type::rightMouseUp ||
                   mouse->type == Type::otherMouseUp) {
          buttons.erase(mouse->mouseButton);
        }
      }
    }
    check(keys.empty() && buttons.empty());
  }

 private:
  tandrel::runtime::CompanionInputExecutor& executor() {
    // One executor per layout in use: its cache is a dependency.
    auto& slot = executors_[layout_];
    if (!slot) {
      slot = std::make_unique<tandrel::runtime::CompanionInputExecutor>(
          tandrel::runtime::CompanionInputExecutor::Dependencies{queue_, backend_, layouts()[layout_].cache,
                                                                 &scheduler_});
    }
    return *slot;
  }

  bool execute(CompanionInputEvent event) {
    bool succeeded = false;
    executor().execute(std::move(event), state_, [&succeeded](auto result) { succeeded = result.hasValue(); });
    scheduler_.runUntilIdle();
    return succeeded;
  }

  void textEvent(const std::vector<std::string_view>& values) {
    CompanionInputEvent event;
    event.kind = CompanionInputKind::text;
    if (values.size() == 2) event.modifiers = number<std::uint64_t>(values[0]);
    const std::string text = tandrel::base::toValidUtf8(values.back());
    event.text = text;
    const std::size_t before = backend_->posted().size();
    if (!execute(std::move(event))) return;
    std::string typed;
    const auto posted = backend_->posted();
    for (std::size_t i = before; i < posted.size(); ++i) {
      const auto* chunk = std::get_if<tandrel::runtime::CompanionUnicodeTextEvent>(&posted[i]);
      check(chunk != nullptr);
      check(tandrel::runtime::utf16Length(chunk->text) <= tandrel::runtime::CompanionInputExecutor::kTextChunkUnits);
      typed += chunk->text;
    }
    check(typed == text);
  }

  void keyEvent(const std::vector<std::string_view>& values) {
    if (values.size() < 2) return;
    CompanionInputEvent event;
    event.kind = CompanionInputKind::key;
    event.keyCode = number<std::uint16_t>(values[0]);
    event.isDown = values[1] == "1";
    if (values.size() >= 3) event.modifiers = number<std::uint64_t>(values[2]);
    if (values.size() == 4) event.character = tandrel::base::toValidUtf8(values[3]);
    execute(std::move(event));
  }

  void buttonEvent(const std::vector<std::string_view>& values) {
    if (values.size() < 4) return;
    static constexpr CompanionPointerButton kButtons[] = {CompanionPointerButton::left, CompanionPointerButton::right,
                                                          CompanionPointerButton::middle};
    CompanionInputEvent event;
    event.kind = CompanionInputKind::pointerButton;
    event.button = kButtons[number<std::size_t>(values[0]) % 3];
    event.isDown = values[1] == "1";
    event.x = number<double>(values[2]);
    event.y = number<double>(values[3]);
    execute(std::move(event));
  }

  void lookUp(const std::string& character) {
    const Layout& layout = layouts()[layout_];
    const CompanionUnicodeText& unicode = *unicodeText();
    if (auto key = layout.cache->typingKey(character)) {
      auto typed = layout.translator->translate(key->keyCode, stateOf(key->flags));
      check(typed && unicode.canonicalForm(*typed) == unicode.canonicalForm(character));
    }
    if (auto key = layout.cache->shortcutKey(character)) {
      const auto& codes = tandrel::runtime::CompanionKeyboardLayoutKeys::scannedKeyCodes();
      check(std::find(codes.begin(), codes.end(), key->keyCode) != codes.end());
    }
  }

  tandrel::base::ManualScheduler scheduler_;
  std::shared_ptr<tandrel::base::Executor> queue_;
  std::shared_ptr<FakeInputBackend> backend_;
  std::shared_ptr<tandrel::runtime::CompanionInputExecutionState> state_;
  std::unique_ptr<tandrel::runtime::CompanionInputExecutor> executors_[std::size(kLayoutNames)];
  std::size_t layout_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)layouts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  tandrel::fuzz::forEachLine(data, size, kMaximumLines, [&run](std::string_view line) { run.line(line); });
  run.finish();
  return 0;
}
