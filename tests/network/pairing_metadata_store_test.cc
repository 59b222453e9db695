/*
 * Checks how the list of paired devices is written to user defaults and read back. A save stores a
 * JSON array as a data value. A load that meets something it can't read returns an empty list,
 * leaves the value in place and copies it to a numbered side key, so a later save can't destroy
 * the one record of those devices. Tests look at the defaults directly as well as through the
 * store, because the stored form has to stay readable.
 */
#include "network/pairing_metadata_store.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/base/captured_log.h"
#include "fakes/base/in_memory_user_defaults.h"

namespace tandrel::network {
namespace {

// Written out, so that renaming the product's constant, which would lose existing lists, makes
// these tests fail.
const std::string kKey = "TandrelCompanion.paired-clients.v1";

TEST(UserDefaultsPairingMetadataStore, SavesAJsonArrayAsData) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  UserDefaultsPairingMetadataStore store(defaults);
  const PairedClient client{"Anna", "0A:1B:2C:3D:4E:5F:60:71:82:93", base::Bytes{0, 1, 0xff},
                            base::dateFromSecondsSince2001(760000000.5)};
  ASSERT_TRUE(store.save({client}));
  auto data = defaults->data(kKey);
  ASSERT_TRUE(data);
  auto json = base::parseJson(base::asText(*data));
  ASSERT_TRUE(json);
  ASSERT_TRUE(json->is_array());
  const auto& entry = (*json)[0];
  // Exactly name, fingerprint, publicKey and pairedAt; a new field in the format has to be added
  // here.
  EXPECT_EQ(entry.size(), 4u);
  EXPECT_EQ(entry["name"], "Anna");
  EXPECT_EQ(entry["fingerprint"], "0A:1B:2C:3D:4E:5F:60:71:82:93");
  // The bytes 00 01 FF split into the six-bit values 0, 0, 7 and 63, which Base64 writes as A, A,
  // H and a slash.
  EXPECT_EQ(entry["publicKey"], "AAH/");
  EXPECT_TRUE(entry["pairedAt"].is_number_float());
  EXPECT_DOUBLE_EQ(entry["pairedAt"].get<double>(), 760000000.5);
  EXPECT_EQ(store.load(), std::vector<PairedClient>{client});
}

TEST(UserDefaultsPairingMetadataStore, UnreadableValuesLoadAsEmptyAreKeptAsideAndLogged) {
  struct Case {
    const char* name;
    std::optional<base::DefaultsValue> value;
  } cases[] = {
      {"nothing stored", std::nullopt},
      {"a string instead of data", base::DefaultsValue(std::string("[]"))},
      {"malformed JSON", base::DefaultsValue(base::toBytes("[{"))},
      {"an object instead of an array", base::DefaultsValue(base::toBytes("{}"))},
      {"a missing key", base::DefaultsValue(base::toBytes(
                            R"([{"name":"a","fingerprint":"f","pairedAt":1}])"))},
      {"a wrong type", base::DefaultsValue(base::toBytes(
                           R"([{"name":1,"fingerprint":"f","publicKey":"AA==","pairedAt":1}])"))},
      {"bad Base64", base::DefaultsValue(base::toBytes(
                         R"([{"name":"a","fingerprint":"f","publicKey":"A","pairedAt":1}])"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
    if (c.value) {
      ASSERT_TRUE(defaults->setValue(kKey, *c.value));
    }
    testing::CapturedCategoryLog log("pairing");
    UserDefaultsPairingMetadataStore store(defaults);
    EXPECT_TRUE(store.load().empty());
    // The damaged value stays under its own key and an equal copy appears beside it. With nothing
    // stored, both comparisons expect no value and nothing is logged.
    EXPECT_EQ(defaults->value(kKey), c.value);
    EXPECT_EQ(defaults->value(kKey + ".unreadable"), c.value);
    EXPECT_EQ(log.lines().size(), c.value ? 1u : 0u);
  }
}

TEST(UserDefaultsPairingMetadataStore, AKeptCopyIsNeverOverwritten) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  UserDefaultsPairingMetadataStore store(defaults);
  ASSERT_TRUE(defaults->setValue(kKey, base::toBytes("[{")));
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(store.load().empty());  // the same value again: no second copy
  EXPECT_FALSE(defaults->value(kKey + ".unreadable-2"));

  // A different damaged value takes the next number, and the first copy keeps its old content.
  ASSERT_TRUE(defaults->setValue(kKey, base::toBytes("{}")));
  EXPECT_TRUE(store.load().empty());
  EXPECT_EQ(defaults->data(kKey + ".unreadable"), base::toBytes("[{"));
  EXPECT_EQ(defaults->data(kKey + ".unreadable-2"), base::toBytes("{}"));

  // Saving replaces the list under the main key but leaves the kept copies alone.
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(defaults->data(kKey + ".unreadable"), base::toBytes("[{"));
}

TEST(UserDefaultsPairingMetadataStore, UnknownKeysAreIgnored) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  ASSERT_TRUE(defaults->setValue(
      kKey, base::toBytes(R"([{"name":"a","fingerprint":"f","publicKey":"AA==","pairedAt":1,"extra":true}])")));
  UserDefaultsPairingMetadataStore store(defaults);
  ASSERT_EQ(store.load().size(), 1u);
  // "AA==" decodes to a single zero byte, so the entry was really read despite the extra field.
  EXPECT_EQ(store.load()[0].publicKey, base::Bytes{0});
}

TEST(UserDefaultsPairingMetadataStore, SaveFailureIsReported) {
  auto defaults = std::make_shared<testing::InMemoryUserDefaults>();
  defaults->failWrites = true;
  UserDefaultsPairingMetadataStore store(defaults);
  EXPECT_FALSE(store.save({}));
}

}  // namespace
}  // namespace tandrel::network
