/*
 * Compiles keyboard layouts by name and checks the tables built from them, which map a character
 * to a device key code and its modifier flags. The path is fromNames, then fromLayout with ICU
 * text services, then lookups in a typing table (what a key press produces) and a shortcuts table
 * (which key a shortcut letter or digit belongs to). The same compiled layouts are also fed to the
 * cache, where lookups must match equivalent spellings, and to the lookup from device key codes to
 * X keys. Results depend on the xkb-data of the machine that runs the tests.
 */
#include "platform/xkb/xkb_keyboard_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/icu/icu_unicode_text.h"
#include "platform/xkb/device_key_names.h"
#include "runtime/companion_keyboard_layout_keys.h"

namespace tandrel::platform::xkb {
namespace {

using runtime::CompanionKeyboardLayoutKeys;
using runtime::CompanionLayoutKey;

// Short names for the runtime flags, so the expected values below are compared with the same bits
// that the tables carry.
constexpr std::uint64_t kShift = runtime::kLayoutShiftFlag;
constexpr std::uint64_t kOption = runtime::kLayoutOptionFlag;

// A layout that does not compile is recorded as a non-fatal failure with its error text, and the
// caller gets empty tables. The early return matters because the result is dereferenced on the
// next line. The group is a zero-based index into a comma-separated layout list: with "us,ru", 0
// is us and 1 is ru.
CompanionKeyboardLayoutKeys tablesOf(const XkbKeyboardLayout::Names& names, std::uint32_t group = 0) {
  auto layout = XkbKeyboardLayout::fromNames(names, group);
  EXPECT_TRUE(layout) << (layout ? "" : layout.error());
  if (!layout) return {};
  return CompanionKeyboardLayoutKeys::fromLayout(layout->get(), *makeIcuUnicodeText());
}

}  // namespace
}  // namespace tandrel::platform::xkb

namespace tandrel::runtime {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// the key type; that is why the test namespace is closed above and opened again below. The stream
// is put back to decimal because std::hex would otherwise stay in force for whatever is printed
// next.
void PrintTo(const CompanionLayoutKey& key, std::ostream* out) {
  *out << "{key " << key.keyCode << ", flags 0x" << std::hex << key.flags << std::dec << "}";
}
}  // namespace tandrel::runtime

namespace tandrel::platform::xkb {
namespace {

// Turns a missing entry into nullopt, so that one EXPECT_EQ covers both a wrong key and a
// character that should be absent.
std::optional<CompanionLayoutKey> find(const CompanionKeyboardLayoutKeys::Table& table, const std::string& text) {
  auto found = table.find(text);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

struct Expectation {
  const char* table;  // "typing" or "shortcuts"
  std::string character;
  std::optional<CompanionLayoutKey> key;  // none: absent
};

struct LayoutCase {
  const char* name;
  XkbKeyboardLayout::Names names;
  std::uint32_t group;
  std::vector<Expectation> expectations;
};

// Layouts compiled from the installed xkb-data by name, as a user's
// desktop would have them.
TEST(XkbKeyboardLayoutTables, RealLayoutsMapCharactersToTheKeysThatTypeThem) {
  // The typing table holds what one key press gives, so in "de" the dead ^ and ´ are absent, and
  // so is é, which needs two presses. In "fr" the digit 1 is key 18 with shift when typed, but key
  // 18 without flags as a shortcut. In the "us,ru" case the Cyrillic с and the Latin c look alike
  // but are different characters: typing has only the Cyrillic one, while shortcuts has both on
  // key 8.
  const std::vector<LayoutCase> cases{
      {"us", {"us", "", ""}, 0,
       {{"typing", "a", CompanionLayoutKey{0, 0}},
        {"typing", "A", CompanionLayoutKey{0, kShift}},
        {"typing", " ", CompanionLayoutKey{49, 0}},
        {"typing", "1", CompanionLayoutKey{18, 0}},
        {"typing", "!", CompanionLayoutKey{18, kShift}},
        {"typing", "`", CompanionLayoutKey{50, 0}},
        {"typing", "\r", std::nullopt},
        {"typing", "\t", std::nullopt},
        {"typing", "\x7f", std::nullopt},
        {"shortcuts", "c", CompanionLayoutKey{8, 0}},
        {"shortcuts", "C", CompanionLayoutKey{8, kShift}}}},
      {"fr: digits need shift, shortcuts take them plain", {"fr", "", ""}, 0,
       {{"typing", "1", CompanionLayoutKey{18, kShift}},
        {"typing", "&", CompanionLayoutKey{18, 0}},
        {"typing", "a", CompanionLayoutKey{12, 0}},
        {"typing", "q", CompanionLayoutKey{0, 0}},
        {"typing", "é", CompanionLayoutKey{19, 0}},
        {"typing", "@", CompanionLayoutKey{0, kOption}},
        {"shortcuts", "1", CompanionLayoutKey{18, 0}},
        {"shortcuts", "0", CompanionLayoutKey{29, 0}},
        {"shortcuts", "a", CompanionLayoutKey{12, 0}},
        {"shortcuts", "A", CompanionLayoutKey{12, kShift}}}},
      {"de: dead keys absent, AltGr+Q is @", {"de", "", ""}, 0,
       {{"typing", "@", CompanionLayoutKey{12, kOption}},
        {"typing", "z", CompanionLayoutKey{16, 0}},
        {"typing", "ß", CompanionLayoutKey{27, 0}},
        {"typing", "^", std::nullopt},
        {"typing", "´", std::nullopt},
        {"typing", "é", std::nullopt},
        {"typing", "€", CompanionLayoutKey{14, kOption}}}},
      {"ru after us: shortcuts find the Latin letters", {"us,ru", "", ""}, 1,
       {{"typing", "с", CompanionLayoutKey{8, 0}},
        {"typing", "С", CompanionLayoutKey{8, kShift}},
        {"typing", "c", std::nullopt},
        {"shortcuts", "c", CompanionLayoutKey{8, 0}},
        {"shortcuts", "C", CompanionLayoutKey{8, kShift}},
        {"shortcuts", "v", CompanionLayoutKey{9, 0}},
        {"shortcuts", "с", CompanionLayoutKey{8, 0}}}},
      {"dvorak", {"us", "dvorak", ""}, 0,
       {{"typing", "'", CompanionLayoutKey{12, 0}},
        {"typing", "a", CompanionLayoutKey{0, 0}},
        {"typing", "s", CompanionLayoutKey{41, 0}},
        {"shortcuts", "c", CompanionLayoutKey{34, 0}},
        {"shortcuts", "v", CompanionLayoutKey{47, 0}}}},
      {"jp: the yen and underscore keys", {"jp", "", ""}, 0,
       {{"typing", "\\", CompanionLayoutKey{93, 0}},
        {"typing", "_", CompanionLayoutKey{94, kShift}},
        {"typing", "a", CompanionLayoutKey{0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompanionKeyboardLayoutKeys keys = tablesOf(c.names, c.group);
    // A fatal check: it ends the whole test, so layouts later in the list are not tried once one
    // comes back empty.
    ASSERT_FALSE(keys.typing.empty());
    for (const auto& expectation : c.expectations) {
      SCOPED_TRACE(std::string(expectation.table) + " " + expectation.character);
      // Any name other than "typing" selects the shortcuts table.
      const auto& table = std::string(expectation.table) == "typing" ? keys.typing : keys.shortcuts;
      EXPECT_EQ(find(table, expectation.character), expectation.key);
    }
  }
}

TEST(XkbKeyboardLayoutTables, NoTableKeyIsAControlCharacterOrMoreThanOneCharacter) {
  const auto text = makeIcuUnicodeText();
  for (const char* layout : {"us", "fr", "de", "jp"}) {
    SCOPED_TRACE(layout);
    const auto keys = tablesOf({layout, "", ""});
    for (const auto* table : {&keys.typing, &keys.shortcuts}) {
      for (const auto& [character, key] : *table) {
        // Counted with the ICU text service and not by string length, since one character can take
        // several bytes: "é" is two bytes in UTF-8 but must count as one.
        EXPECT_EQ(text->characters(character).size(), 1u) << character;
        // The cast is needed where char is signed: the first byte of "é", 0xC3, would otherwise be
        // negative and fail the comparison, while as unsigned it is 195.
        EXPECT_GE(static_cast<unsigned char>(character[0]), 32) << character;
        // Delete is 127, which passes the lower bound above, so it needs a check of its own.
        EXPECT_NE(character, "\x7f");
      }
    }
  }
}

TEST(XkbKeyboardLayoutTables, CacheFindsCanonicallyEquivalentCharacters) {
  auto layout = XkbKeyboardLayout::fromNames({"fr", "", ""});
  ASSERT_TRUE(layout);
  runtime::CompanionKeyboardLayoutCache cache(makeIcuUnicodeText());
  EXPECT_EQ(cache.typingKey("a"), std::nullopt) << "empty before the first build";
  cache.rebuild(layout->get());
  // "é" precomposed and as e + combining acute.
  EXPECT_EQ(cache.typingKey("\u00e9"), (CompanionLayoutKey{19, 0}));
  // Both spellings must reach key 19, although their bytes differ.
  EXPECT_EQ(cache.typingKey("e\u0301"), (CompanionLayoutKey{19, 0}));
  // Rebuilding from null empties both tables; entries from the previous layout must not survive
  // it.
  cache.rebuild(nullptr);
  EXPECT_EQ(cache.typingKey("\u00e9"), std::nullopt);
  EXPECT_TRUE(cache.snapshot().shortcuts.empty());
}

TEST(XkbKeyboardLayout, DeviceKeysResolveByXkbKeyName) {
  auto layout = XkbKeyboardLayout::fromNames({"us", "", ""});
  ASSERT_TRUE(layout);
  for (std::uint16_t code : {0, 10, 36, 49, 50, 51, 53, 55, 56, 58, 59, 61, 71, 93, 94, 114, 117, 122, 123, 126}) {
    SCOPED_TRACE(code);
    // Fatal, because the message on the next check dereferences the name.
    ASSERT_TRUE(xkbKeyNameForDeviceKeyCode(code));
    EXPECT_TRUE((*layout)->keycodeFor(code)) << *xkbKeyNameForDeviceKeyCode(code);
  }
  EXPECT_FALSE(xkbKeyNameForDeviceKeyCode(63)) << "fn has no X key";
  // A code without an X key name gets no keycode either, so the two lookups agree on 63.
  EXPECT_FALSE((*layout)->keycodeFor(63));
}

// A name that cannot be compiled has to come back as an error that quotes it, not as some default
// layout.
TEST(XkbKeyboardLayout, UnknownLayoutNamesFail) {
  auto layout = XkbKeyboardLayout::fromNames({"no-such-layout", "", ""});
  ASSERT_FALSE(layout);
  EXPECT_NE(layout.error().find("no-such-layout"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::platform::xkb
