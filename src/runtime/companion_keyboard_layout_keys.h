#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/companion_unicode_text.h"

namespace tandrel::runtime {

// Event-flag masks that layout tables record with a key.
inline constexpr std::uint64_t kLayoutShiftFlag = 0x20000;
inline constexpr std::uint64_t kLayoutOptionFlag = 0x80000;  // the layout's third level (AltGr here)

// The key and layout flags that produce one character.
struct CompanionLayoutKey {
  std::uint16_t keyCode = 0;  // the device's (positional) key code
  std::uint64_t flags = 0;
  bool operator==(const CompanionLayoutKey&) const = default;
};

// Modifier states a layout is asked about, as bits: 1 command, 2 shift,
// 8 option; sums combine them.
inline constexpr std::uint32_t kCommandState = 1;
inline constexpr std::uint32_t kShiftState = 2;
inline constexpr std::uint32_t kOptionState = 8;

// One row of a table build: the state asked about and the flags recorded.
struct CompanionModifierRow {
  std::uint32_t state = 0;
  std::uint64_t flags = 0;
};

// What one keyboard layout types. Any thread.
class CompanionKeyTranslator {
 public:
  virtual ~CompanionKeyTranslator() = default;
  // The text a key types in that modifier state, as UTF-8; none when the
  // key is unknown, dead (starts a composition) or types nothing.
  virtual std::optional<std::string> translate(std::uint16_t keyCode, std::uint32_t modifierState) const = 0;
};

// Character-to-key tables of the current layout. Keys are single
// characters in canonical (NFC) form.
struct CompanionKeyboardLayoutKeys {
  using Table = std::map<std::string, CompanionLayoutKey, std::less<>>;

  Table typing;     // ordinary typing
  Table shortcuts;  // command and control shortcuts

  static constexpr std::array<CompanionModifierRow, 4> typingModifierStates{{
      {0, 0},
      {kShiftState, kLayoutShiftFlag},
      {kOptionState, kLayoutOptionFlag},
      {kShiftState | kOptionState, kLayoutShiftFlag | kLayoutOptionFlag},
  }};
  static constexpr std::array<CompanionModifierRow, 1> shortcutCommandStates{{{kCommandState, 0}}};
  static constexpr std::array<CompanionModifierRow, 3> shortcutFallbackStates{{
      {kCommandState | kShiftState, kLayoutShiftFlag},
      {0, 0},
      {kShiftState, kLayoutShiftFlag},
  }};
  // The letter, digit and punctuation keys of the main block (with Return,
  // Tab, Space and grave; not Delete), then the JIS yen and underscore keys.
  static const std::array<std::uint16_t, 53>& scannedKeyCodes();

  // Both tables of a layout; without one, both are empty.
  static CompanionKeyboardLayoutKeys fromLayout(const CompanionKeyTranslator* layout,
                                                const CompanionUnicodeText& text);

  // Pure: character -> first (key, flags) found over the rows in order,
  // and within a row over the scanned key codes in order.
  template <std::size_t N>
  static Table build(const CompanionKeyTranslator& layout, const CompanionUnicodeText& text,
                     const std::array<CompanionModifierRow, N>& rows) {
    return buildRows(layout, text, rows.data(), N);
  }
  static Table buildShortcuts(const CompanionKeyTranslator& layout, const CompanionUnicodeText& text);

  bool operator==(const CompanionKeyboardLayoutKeys&) const = default;

 private:
  static Table buildRows(const CompanionKeyTranslator& layout, const CompanionUnicodeText& text,
                         const CompanionModifierRow* rows, std::size_t count);
};

// The tables in use, shared by the layout observer (the writer) and the
// input executor (the readers). The writer swaps both tables at once, so a
// reader sees the old pair or the new one, never a mix. Any thread.
class CompanionKeyboardLayoutCache {
 public:
  explicit CompanionKeyboardLayoutCache(std::shared_ptr<const CompanionUnicodeText> text) : text_(std::move(text)) {}

  // Builds from `layout` (none: empty tables) without the lock, then swaps.
  void rebuild(const CompanionKeyTranslator* layout);
  void replace(CompanionKeyboardLayoutKeys keys);

  std::optional<CompanionLayoutKey> typingKey(std::string_view character) const;
  std::optional<CompanionLayoutKey> shortcutKey(std::string_view character) const;
  CompanionKeyboardLayoutKeys snapshot() const;

  const CompanionUnicodeText& text() const { return *text_; }

 private:
  std::optional<CompanionLayoutKey> lookUp(const CompanionKeyboardLayoutKeys::Table& table,
                                           std::string_view character) const;

  const std::shared_ptr<const CompanionUnicodeText> text_;
  mutable std::mutex mutex_;
  CompanionKeyboardLayoutKeys keys_;  // guarded by mutex_
};

}  // namespace tandrel::runtime
