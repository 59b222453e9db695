/*
 * Checks the limits and texts of the companion's settings, and how the store loads, migrates,
 * publishes and saves them. Load cases go through loaded(), which seeds in-memory defaults, builds
 * a store on them and returns what it publishes. Expected values come from with(), which changes a
 * copy of kFallback, so a row names just the fields that differ. The last two tests go the other
 * way: they publish a change, then build a second store on the same defaults or the same file to
 * prove that it reads back.
 */
#include "app/companion_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/companion_configuration_store.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "support/test_environment.h"

namespace tandrel::app {
namespace {

// Its name differs from "Computer", the name given when none is usable, so a result shows whether
// the whole fallback was taken or a blank name was replaced.
const CompanionConfiguration kFallback = CompanionConfiguration::makeDefaults("Test Mac");

// Works on a copy, so kFallback stays the same for the other rows and tests.
CompanionConfiguration with(std::function<void(CompanionConfiguration&)> change) {
  CompanionConfiguration value = kFallback;
  change(value);
  return value;
}

TEST(CompanionConfiguration, Defaults) {
  EXPECT_EQ(kFallback.isListenerEnabled, true);
  EXPECT_EQ(kFallback.listenPort, 59590);
  EXPECT_EQ(kFallback.bonjourName, "Test Mac");
  EXPECT_EQ(kFallback.preferredFramesPerSecond, 60);
  EXPECT_EQ(kFallback.videoBitrate, 16'000'000);
  EXPECT_EQ(kFallback.videoDefaultsRevision, 2);
  // A missing name and an empty one are treated alike.
  EXPECT_EQ(CompanionConfiguration::makeDefaults(std::nullopt).bonjourName, "Computer");
  EXPECT_EQ(CompanionConfiguration::makeDefaults("").bonjourName, "Computer");
  EXPECT_FALSE(CompanionConfiguration::defaults().bonjourName.empty());
}

TEST(CompanionConfiguration, ValidationTable) {
  using Kind = CompanionConfigurationError::Kind;
  // A row without an error is expected to pass. bonjourName is the name after validation and is
  // read for passing rows alone, which is why the failing ones leave it empty. Rows sit on both
  // sides of a limit: 4 fps fails and 5 passes, 499'999 bit/s fails and 500'000 passes.
  struct Case {
    const char* name;
    CompanionConfiguration value;
    std::optional<Kind> error;
    std::string bonjourName;
  } cases[] = {
      {"defaults", kFallback, std::nullopt, "Test Mac"},
      {"port 0", with([](auto& c) { c.listenPort = 0; }), Kind::invalidPort, ""},
      {"port 1", with([](auto& c) { c.listenPort = 1; }), std::nullopt, "Test Mac"},
      {"port 65535", with([](auto& c) { c.listenPort = 65535; }), std::nullopt, "Test Mac"},
      {"4 fps", with([](auto& c) { c.preferredFramesPerSecond = 4; }), Kind::invalidFrameRate, ""},
      {"5 fps", with([](auto& c) { c.preferredFramesPerSecond = 5; }), std::nullopt, "Test Mac"},
      {"61 fps", with([](auto& c) { c.preferredFramesPerSecond = 61; }), Kind::invalidFrameRate, ""},
      {"499,999 bit/s", with([](auto& c) { c.videoBitrate = 499'999; }), Kind::invalidBitrate, ""},
      {"500,000 bit/s", with([](auto& c) { c.videoBitrate = 500'000; }), std::nullopt, "Test Mac"},
      {"50,000,001 bit/s", with([](auto& c) { c.videoBitrate = 50'000'001; }), Kind::invalidBitrate, ""},
      {"port checked first", with([](auto& c) {
         // Three fields are wrong at once and one error comes back, which fixes the order of the
         // checks: port, then frame rate, then bitrate.
         c.listenPort = 0;
         c.preferredFramesPerSecond = 90;
         c.videoBitrate = 1;
       }),
       Kind::invalidPort, ""},
      {"frame rate before bitrate", with([](auto& c) {
         // With a valid port the frame rate is the next to be reported, although the bitrate is
         // wrong too.
         c.preferredFramesPerSecond = 90;
         c.videoBitrate = 1;
       }),
       Kind::invalidFrameRate, ""},
      {"name trimmed", with([](auto& c) { c.bonjourName = " \t Studio Mac\n "; }), std::nullopt, "Studio Mac"},
      {"empty name", with([](auto& c) { c.bonjourName = " \n\r\n "; }), std::nullopt, "Computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = c.value.validated();
    if (c.error) {
      // This must be an ASSERT, because the next line reads the error, which exists only on a
      // failed result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, *c.error);
    } else {
      ASSERT_TRUE(checked);
      EXPECT_EQ(checked->bonjourName, c.bonjourName);
      // Validation rewrites the name, as in " \t Studio Mac\n " becoming "Studio Mac", but passes
      // the numbers through as they came.
      EXPECT_EQ(checked->listenPort, c.value.listenPort);
      EXPECT_EQ(checked->videoBitrate, c.value.videoBitrate);
    }
  }
}

TEST(CompanionConfiguration, ErrorTexts) {
  using Kind = CompanionConfigurationError::Kind;
  EXPECT_EQ(CompanionConfigurationError{Kind::invalidPort}.errorDescription(), "The port must be between 1 and 65,535.");
  EXPECT_EQ(CompanionConfigurationError{Kind::invalidFrameRate}.errorDescription(),
            "The frame rate must be between 5 and 60 frames per second.");
  // The same limits in another unit: 0.5 and 50 Mbps are 500'000 and 50'000'000 bit/s. A change to
  // a limit has to reach both the text and ValidationTable.
  EXPECT_EQ(CompanionConfigurationError{Kind::invalidBitrate}.errorDescription(),
            "The bitrate must be between 0.5 and 50 Mbps.");
}

// What the store publishes for a stored value (nothing stored: nullopt).
CompanionConfiguration loaded(std::optional<base::DefaultsValue> stored) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  if (stored) {
    // An EXPECT, since ASSERT_ macros do not compile in a function that returns a value.
    EXPECT_TRUE(defaults->setValue(kConfigurationDefaultsKey, *stored));
  }
  // Counted after seeding, so a difference later can come only from the store.
  const int writesBefore = defaults->writeCount;
  CompanionConfigurationStore store(defaults, kFallback);
  EXPECT_EQ(defaults->writeCount, writesBefore);  // loading never writes
  // The stored value stays as it was even when it is migrated or rejected; the corrected settings
  // exist in memory until something is published.
  EXPECT_EQ(defaults->value(kConfigurationDefaultsKey), stored);
  return store.current();
}

// Settings are stored as bytes. The row that holds the same kind of text as a string value ends in
// the fallback.
base::DefaultsValue json(std::string_view text) { return base::toBytes(text); }

TEST(CompanionConfigurationStore, StoredValueTable) {
  // Two rules run through the rows. A missing or null field takes its value from the fallback, and
  // the rest is kept. A field of the wrong type or out of range rejects the whole value: port 0
  // beside the name "Studio" gives "Test Mac" and port 59590, not a mix. A blank name is the
  // exception, as it is replaced by "Computer".
  struct Case {
    const char* name;
    std::optional<base::DefaultsValue> stored;
    CompanionConfiguration expected;
  } cases[] = {
      {"nothing stored", std::nullopt, kFallback},
      {"only a port", json(R"({"listenPort":60000})"), with([](auto& c) { c.listenPort = 60000; })},
      {"everything", json(R"({"isListenerEnabled":false,"listenPort":1234,"bonjourName":"Studio",)"
                          R"("preferredFramesPerSecond":24,"videoBitrate":4000000,"videoDefaultsRevision":2})"),
       with([](auto& c) {
         c.isListenerEnabled = false;
         c.listenPort = 1234;
         c.bonjourName = "Studio";
         c.preferredFramesPerSecond = 24;
         c.videoBitrate = 4'000'000;
       })},
      {"old video defaults without revision migrate", json(R"({"preferredFramesPerSecond":30,"videoBitrate":8000000})"),
       kFallback},
      {"old video defaults under revision 1 migrate",
       json(R"({"preferredFramesPerSecond":30,"videoBitrate":8000000,"videoDefaultsRevision":1})"), kFallback},
      {"old video defaults under revision 2 stay",
       json(R"({"preferredFramesPerSecond":30,"videoBitrate":8000000,"videoDefaultsRevision":2})"),
       with([](auto& c) {
         // The pair of 30 fps and 8'000'000 bit/s is moved to 60 and 16'000'000 when the revision
         // is missing, null or 1. Under revision 2 the same pair is kept as a choice.
         c.preferredFramesPerSecond = 30;
         c.videoBitrate = 8'000'000;
       })},
      {"30 fps with another bitrate stays",
       json(R"({"preferredFramesPerSecond":30,"videoBitrate":9000000,"videoDefaultsRevision":1})"),
       with([](auto& c) {
         // Both numbers must match for the migration, so 9'000'000 keeps the 30 fps as well. The
         // expected revision is still 2, taken from kFallback, though 1 was stored.
         c.preferredFramesPerSecond = 30;
         c.videoBitrate = 9'000'000;
       })},
      {"null revision counts as missing", json(R"({"preferredFramesPerSecond":30,"videoBitrate":8000000,)"
                                               R"("videoDefaultsRevision":null})"),
       kFallback},
      {"any stored revision reads as 2", json(R"({"videoDefaultsRevision":7})"), kFallback},
      {"null takes the default", json(R"({"listenPort":null,"bonjourName":null})"), kFallback},
      {"unknown keys are ignored", json(R"({"listenPort":2000,"future":[1,2]})"),
       with([](auto& c) { c.listenPort = 2000; })},
      {"whole-number double port", json(R"({"listenPort":2000.0})"), with([](auto& c) { c.listenPort = 2000; })},
      {"name trimmed", json(R"({"bonjourName":"  Studio Mac \n"})"), with([](auto& c) { c.bonjourName = "Studio Mac"; })},
      {"blank name becomes Computer", json(R"({"bonjourName":" \n \t"})"), with([](auto& c) { c.bonjourName = "Computer"; })},
      {"port 0 discards everything", json(R"({"listenPort":0,"bonjourName":"Studio"})"), kFallback},
      {"90 fps discards everything", json(R"({"preferredFramesPerSecond":90,"listenPort":1234})"), kFallback},
      {"low bitrate discards everything", json(R"({"videoBitrate":400000})"), kFallback},
      {"port as text", json(R"({"listenPort":"60000"})"), kFallback},
      {"port out of range", json(R"({"listenPort":70000})"), kFallback},
      {"negative port", json(R"({"listenPort":-1})"), kFallback},
      {"fractional port", json(R"({"listenPort":1.5})"), kFallback},
      {"number as Boolean", json(R"({"isListenerEnabled":1})"), kFallback},
      {"name as number", json(R"({"bonjourName":5})"), kFallback},
      {"revision as text", json(R"({"videoDefaultsRevision":"2"})"), kFallback},
      {"bitrate beyond 64 bits", json(R"({"videoBitrate":1e30})"), kFallback},
      {"an array", json(R"([])"), kFallback},
      {"malformed JSON", json(R"({"listenPort":)"), kFallback},
      {"a string value instead of data", base::DefaultsValue(std::string(R"({"listenPort":60000})")), kFallback},
      {"an integer value instead of data", base::DefaultsValue(std::int64_t{60000}), kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loaded(c.stored), c.expected);
  }
}

TEST(CompanionConfigurationStore, PublishAndStoreWritesTheSixKeysAndReloads) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  CompanionConfigurationStore store(defaults, kFallback);
  std::vector<std::uint16_t> seen;
  // Subscribing delivers the current value at once, which is why the list starts with 59590 before
  // the published 4242.
  auto subscription = store.configuration().subscribe([&](const auto& value) { seen.push_back(value.listenPort); });
  auto changed = with([](auto& c) {
    c.listenPort = 4242;
    // The curly quotes are outside ASCII, so the reload at the end also proves that such names
    // survive encoding.
    c.bonjourName = "Studio “Mac”";
  });
  ASSERT_TRUE(store.publishAndStore(changed));
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{59590, 4242}));
  auto data = defaults->data(kConfigurationDefaultsKey);
  ASSERT_TRUE(data);
  auto parsed = base::parseJson(base::asText(*data));
  ASSERT_TRUE(parsed);
  // Fields still at their defaults are written too, not just the two that changed.
  EXPECT_EQ(parsed->size(), 6u);
  EXPECT_EQ((*parsed)["listenPort"], 4242);
  EXPECT_EQ((*parsed)["videoDefaultsRevision"], 2);
  // Loading refuses 1 as a Boolean, so a number written here would make the next start drop all
  // settings.
  EXPECT_TRUE((*parsed)["isListenerEnabled"].is_boolean());
  EXPECT_EQ(CompanionConfigurationStore(defaults, kFallback).current(), changed);
}

TEST(CompanionConfigurationStore, AHalfWrittenSettingsFileIsNeverReadAsValid) {
  testing::TempDir temp;
  const auto file = temp.path() / "tandrel-companion" / "defaults.json";
  auto changed = with([](auto& c) { c.listenPort = 4242; });
  {
    // The inner scope ends this store first, so the check after it reads the file through new
    // objects and not through anything kept in memory.
    CompanionConfigurationStore store(std::make_shared<platform::JsonFileUserDefaults>(file), kFallback);
    ASSERT_TRUE(store.publishAndStore(changed));
  }
  // The complete file has to load, or the fallback results below would prove nothing about the
  // cuts.
  EXPECT_EQ(CompanionConfigurationStore(std::make_shared<platform::JsonFileUserDefaults>(file), kFallback).current(),
            changed);
  std::stringstream complete;
  // The temporary stream lives until the end of this statement, long enough for its buffer to be
  // copied.
  complete << std::ifstream(file).rdbuf();
  const std::string text = complete.str();
  // The lengths run from an empty file to one that lacks its last two bytes. Two are cut so that
  // something besides a single trailing newline is lost.
  for (std::size_t length : {std::size_t{0}, text.size() / 3, text.size() / 2, text.size() - 2}) {
    SCOPED_TRACE(length);
    // The temporary stream is closed at the end of the statement, so the shortened text is on disk
    // before the store opens it.
    std::ofstream(file, std::ios::trunc) << text.substr(0, length);
    CompanionConfigurationStore store(std::make_shared<platform::JsonFileUserDefaults>(file), kFallback);
    EXPECT_EQ(store.current(), kFallback);
  }
}

}  // namespace
}  // namespace tandrel::app
