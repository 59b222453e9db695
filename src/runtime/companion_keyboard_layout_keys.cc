/*
 * Inverts a keyboard layout: asks what each scanned key types under given modifier states and
 * records, for each character, a key and flags that produce it. fromLayout() builds one table for
 * typing and one for shortcuts, where earlier sources win over later ones. The cache holds the
 * current pair behind a mutex, and lookups bring the character to the form used for the table's
 * keys.
 */
#include "runtime/companion_keyboard_layout_keys.h"

#include <cctype>

namespace tandrel::runtime {
namespace {

// The first scalar of valid UTF-8 text.
char32_t firstScalar(std::string_view text) {
  // Reads byte 0 unconditionally, so the text must not be empty; buildRows() skips empty
  // translations first.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead;
  // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (lead < 0xE0 && text.size() >= 2) return ((lead & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
  if (lead < 0xF0 && text.size() >= 3) return ((lead & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if (text.size() >= 4) {
    return ((lead & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
  }
  return 0;
}

bool isAsciiLowercase(std::string_view character) {
  return character.size() == 1 && character[0] >= 'a' && character[0] <= 'z';
}

}  // namespace

// The order is a priority: when two keys type the same character in one row, the one listed first
// is recorded.
const std::array<std::uint16_t, 53>& CompanionKeyboardLayoutKeys::scannedKeyCodes() {
  static const std::array<std::uint16_t, 53> codes = [] {
    std::array<std::uint16_t, 53> result{};
    for (std::uint16_t code = 0; code <= 50; ++code) result[code] = code;
    result[51] = 93;
    result[52] = 94;
    return result;
  }();
  return codes;
}

CompanionKeyboardLayoutKeys::Table CompanionKeyboardLayoutKeys::buildRows(const CompanionKeyTranslator& layout,
                                                                          const CompanionUnicodeText& text,
                                                                          const CompanionModifierRow* rows,
                                                                          std::size_t count) {
  Table table;
  for (std::size_t row = 0; row < count; ++row) {
    for (std::uint16_t keyCode : scannedKeyCodes()) {
      auto typed = layout.translate(keyCode, rows[row].state);
      if (!typed || typed->empty()) continue;
      const std::string character = text.canonicalForm(*typed);
      // An entry stands for a single character, so a key that types several at once is left out.
      if (text.characters(character).size() != 1) continue;
      const char32_t scalar = firstScalar(character);
      // Control characters get no entry, such as Return (13) and Tab (9).
      if (scalar < 32 || scalar == 127) continue;
      // Keeps the first find. As rows are the outer loop, a character typed plainly by a late key
      // code beats the same one typed with shift by an early code.
      table.try_emplace(character, CompanionLayoutKey{keyCode, rows[row].flags});
    }
  }
  return table;
}

CompanionKeyboardLayoutKeys::Table CompanionKeyboardLayoutKeys::buildShortcuts(const CompanionKeyTranslator& layout,
                                                                               const CompanionUnicodeText& text) {
  // What the keys type with command held comes first, since a layout may type other characters
  // then than it does without it.
  Table table = build(layout, text, shortcutCommandStates);
  Table capitals;
  for (const auto& [character, key] : table) {
    if (!isAsciiLowercase(character)) continue;
    const std::string upper(1, static_cast<char>(std::toupper(static_cast<unsigned char>(character[0]))));
    // If command types "c" on key 8, "C" becomes key 8 with shift, unless the command row already
    // has "C".
    if (table.count(upper) == 0) capitals.try_emplace(upper, CompanionLayoutKey{key.keyCode, kLayoutShiftFlag});
  }
  // Merged before the fallback, so a capital stays on its small letter's key even where the
  // fallback rows find it on another.
  table.merge(capitals);
  Table fallback = build(layout, text, shortcutFallbackStates);
  table.merge(fallback);  // keeps entries already present
  // Runs last because the fallback may have found a digit only with shift, as on layouts whose top
  // row types symbols; the digit's shortcut then uses that key without shift.
  for (char digit : std::string_view("0123456789")) {
    if (auto found = table.find(std::string(1, digit)); found != table.end()) found->second.flags = 0;
  }
  return table;
}

CompanionKeyboardLayoutKeys CompanionKeyboardLayoutKeys::fromLayout(const CompanionKeyTranslator* layout,
                                                                    const CompanionUnicodeText& text) {
  if (layout == nullptr) return {};
  return {build(*layout, text, typingModifierStates), buildShortcuts(*layout, text)};
}

void CompanionKeyboardLayoutCache::rebuild(const CompanionKeyTranslator* layout) {
  replace(CompanionKeyboardLayoutKeys::fromLayout(layout, *text_));
}

void CompanionKeyboardLayoutCache::replace(CompanionKeyboardLayoutKeys keys) {
  std::lock_guard lock(mutex_);
  // The old tables go with `keys`, after the lock is released.
  std::swap(keys_, keys);
}

std::optional<CompanionLayoutKey> CompanionKeyboardLayoutCache::typingKey(std::string_view character) const {
  // Only a reference to the member is formed here; the table is read in lookUp(), under the lock.
  return lookUp(keys_.typing, character);
}

std::optional<CompanionLayoutKey> CompanionKeyboardLayoutCache::shortcutKey(std::string_view character) const {
  return lookUp(keys_.shortcuts, character);
}

std::optional<CompanionLayoutKey> CompanionKeyboardLayoutCache::lookUp(const CompanionKeyboardLayoutKeys::Table& table,
                                                                       std::string_view character) const {
  // Done before locking, so the mutex is held just for the search. A letter sent with a separate
  // combining accent finds its precomposed entry.
  const std::string key = text_->canonicalForm(character);
  std::lock_guard lock(mutex_);
  auto found = table.find(key);
  if (found == table.end()) return std::nullopt;
  // Copied out while still locked, as a later replace() discards the entry.
  return found->second;
}

CompanionKeyboardLayoutKeys CompanionKeyboardLayoutCache::snapshot() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

}  // namespace tandrel::runtime
