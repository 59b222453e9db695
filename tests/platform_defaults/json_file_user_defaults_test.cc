/*
 * Exercises a typed key-value store kept in one JSON file, both through its calls and through the
 * bytes, modes and neighbouring files it leaves on disk. Apart from the standard path check, the
 * tests work in temporary folders, and a second store on the same path plays a later run or
 * another process. Values go out through setValue and come back through a fresh store, while
 * damaged text is written straight to the file to see what the store refuses and sets aside. Two
 * tests change process-wide state, the descriptor limit and XDG_CONFIG_HOME, and put it back, so
 * they must not overlap with other tests in the same process.
 */
#include "platform/defaults/json_file_user_defaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;
using base::DefaultsValue;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// without an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// store reads it.
void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mask keeps the set-id and sticky bits too, so comparing with 0700 also rules those out. A
// failed stat is reported and gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

struct TypedCase {
  const char* name;
  DefaultsValue value;
};

// Values that a careless JSON round trip would change. 3.0 could come back as the integer 3, the
// largest int64 read as a double would become 9223372036854775808, and the data bytes 0 and 0xff
// are not text. The date's .25 is exact in binary, so equality is fair.
std::vector<TypedCase> typedCases() {
  return {
      {"true", true},
      {"false", false},
      {"integer", std::int64_t{59590}},
      {"negative integer", std::int64_t{-3}},
      {"largest integer", std::numeric_limits<std::int64_t>::max()},
      {"smallest integer", std::numeric_limits<std::int64_t>::min()},
      {"whole double", 3.0},
      {"fractional double", 0.1},
      {"huge double", 1e300},
      {"string", std::string("Anna’s Mac \"quoted\" \\ /")},
      {"empty string", std::string()},
      {"date", base::dateFromSecondsSince2001(760000000.25)},
      {"data", base::Bytes{0, 0xff, '{', '"'}},
      {"empty data", base::Bytes{}},
  };
}

TEST(JsonFileUserDefaults, EveryTypeSurvivesAReloadWithItsType) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "tandrel-companion" / "defaults.json";
  {
    // This store is gone before the reload, so the values checked below have to come from the
    // file. Its folder does not exist yet, and the first write has to create it.
    JsonFileUserDefaults defaults(file);
    for (const auto& c : typedCases()) ASSERT_TRUE(defaults.setValue(c.name, c.value)) << c.name;
  }
  JsonFileUserDefaults reloaded(file);
  for (const auto& c : typedCases()) {
    SCOPED_TRACE(c.name);
    auto value = reloaded.value(c.name);
    ASSERT_TRUE(value);
    // Shows a changed type by itself: 3.0 reloaded as an integer would differ here already.
    EXPECT_EQ(value->index(), c.value.index());
    EXPECT_EQ(*value, c.value);
  }
  // The typed getters do not convert: an integer is not offered as a double, a whole double not as
  // an integer, and a string not as data.
  EXPECT_FALSE(reloaded.valueOf<double>("integer"));
  EXPECT_FALSE(reloaded.valueOf<std::int64_t>("whole double"));
  EXPECT_FALSE(reloaded.data("string"));
  EXPECT_FALSE(reloaded.value("missing"));
}

TEST(JsonFileUserDefaults, WritesPrivatelyAndLeavesNoTemporaryFiles) {
  testing::TempDir temp;
  const fs::path folder = temp.path() / "tandrel-companion";
  JsonFileUserDefaults defaults(folder / "defaults.json");
  ASSERT_TRUE(defaults.setValue("a", true));
  // The second write replaces an existing file where the first created one, so leftovers of both
  // would show in the listing below.
  ASSERT_TRUE(defaults.setValue("a", false));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "defaults.json"), 0600u);
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "defaults.json" || name == "defaults.json.lock") << name;
  }
}

TEST(JsonFileUserDefaults, RemovesValues) {
  testing::TempDir temp;
  JsonFileUserDefaults defaults(temp.path() / "d.json");
  ASSERT_TRUE(defaults.setValue("a", std::int64_t{1}));
  ASSERT_TRUE(defaults.removeValue("a"));
  EXPECT_FALSE(defaults.value("a"));
  // Removing an absent key counts as success.
  EXPECT_TRUE(defaults.removeValue("never there"));
  // A new store reads the disk, which shows that the removal was written and not just applied in
  // memory.
  EXPECT_FALSE(JsonFileUserDefaults(temp.path() / "d.json").value("a"));
}

TEST(JsonFileUserDefaults, AHalfWrittenFileIsNeverReadAsValid) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "d.json";
  {
    JsonFileUserDefaults defaults(file);
    ASSERT_TRUE(defaults.setValue("TandrelCompanion.configuration.v1", base::toBytes(R"({"listenPort":60000})")));
    ASSERT_TRUE(defaults.setValue("flag", true));
    ASSERT_TRUE(defaults.setValue("count", std::int64_t{12345}));
  }
  const std::string complete = readFile(file);
  // The loop below relies on this newline. In a 100-byte file the JSON text is 99 bytes, so the
  // cuts run from 0 to 98, and the longest lacks just the closing brace and the newline. A cut of
  // 99 would still be complete JSON.
  ASSERT_EQ(complete.back(), '\n');
  // Every cut before the end of the JSON text is refused as a whole.
  for (std::size_t length = 0; length + 1 < complete.size(); ++length) {
    SCOPED_TRACE(length);
    writeFile(file, complete.substr(0, length));
    JsonFileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.value("flag"));
    EXPECT_FALSE(defaults.value("count"));
    EXPECT_FALSE(defaults.value("TandrelCompanion.configuration.v1"));
  }
}

TEST(JsonFileUserDefaults, MalformedEntriesMakeTheWholeFileUnreadable) {
  const char* cases[] = {
      R"({"a":{"type":"integer","value":"12"}})",
      R"({"a":{"type":"integer","value":1.5}})",
      R"({"a":{"type":"bool","value":1}})",
      R"({"a":{"type":"data","value":"A"}})",
      R"({"a":{"type":"colour","value":1}})",
      R"({"a":{"value":1}})",
      R"({"a":true})",
      R"([])",
      R"({"a":{"type":"bool","value":true}} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    testing::TempDir temp;
    const fs::path file = temp.path() / "d.json";
    writeFile(file, std::string(R"({"b":{"type":"bool","value":true},)") + "\"x\":" + "{\"type\":\"bool\",\"value\":true}}");
    // Proves first that well-formed text of this shape is accepted, so that a refusal below comes
    // from the malformed text and not from the format used here. In the last case the entry itself
    // is valid, and just the text after the object makes the file unreadable.
    ASSERT_TRUE(JsonFileUserDefaults(file).value("b"));
    writeFile(file, text);
    EXPECT_FALSE(JsonFileUserDefaults(file).value("a"));
  }
}

TEST(JsonFileUserDefaults, AnUnreadableFileIsMovedAsideByTheFirstChange) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "d.json";
  // Cut in the middle of a word, as an interrupted write might leave it.
  writeFile(file, "{\"half\":{\"type\":\"bo");
  JsonFileUserDefaults defaults(file);
  EXPECT_FALSE(defaults.value("half"));
  ASSERT_TRUE(defaults.setValue("a", true));
  // The damaged text has to be kept byte for byte, while the new file starts again with the
  // changed value.
  EXPECT_EQ(readFile(temp.path() / "d.json.unreadable"), "{\"half\":{\"type\":\"bo");
  EXPECT_EQ(JsonFileUserDefaults(file).value("a"), DefaultsValue(true));
}

// What a reader that acts on a missing value learns: whether the values
// are the stored ones, and what an unreadable file left aside still holds.
TEST(JsonFileUserDefaults, TellsWhetherItsValuesAreTheStoredOnesAndWhatWasSetAside) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "d.json";
  JsonFileUserDefaults defaults(file);
  EXPECT_TRUE(defaults.holdsStoredValues()) << "no file yet: nothing is stored";
  // Success holding nullopt means that nothing was set aside. A failed result, as at the end of
  // this test, means that the content could not be given.
  EXPECT_EQ(defaults.setAsideContent().value(), std::nullopt);

  writeFile(file, "{\"half\":{\"type\":\"bo");
  // The file was damaged behind a store that is already open, and the store has to notice without
  // being built again.
  EXPECT_FALSE(defaults.holdsStoredValues());
  ASSERT_TRUE(defaults.setValue("a", true));
  EXPECT_TRUE(defaults.holdsStoredValues());
  EXPECT_EQ(defaults.setAsideContent().value(), std::optional<std::string>("{\"half\":{\"type\":\"bo"));

  fs::remove(temp.path() / "d.json.unreadable");
  // The link leads to a readable file, so the refusal below is not for want of something to read.
  fs::create_symlink(file, temp.path() / "d.json.unreadable");
  EXPECT_FALSE(defaults.setAsideContent()) << "a set-aside file that is not ours to read";
}

TEST(JsonFileUserDefaults, SeesAndKeepsChangesOfAnotherWriter) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "d.json";
  JsonFileUserDefaults app(file), commandLine(file);
  ASSERT_TRUE(app.setValue("a", std::int64_t{1}));
  EXPECT_EQ(commandLine.value("a"), DefaultsValue(std::int64_t{1}));
  ASSERT_TRUE(commandLine.setValue("b", std::int64_t{2}));
  // `app` wrote the file when it held just "a", and "b" came from the other store since. The
  // change has to start from the file's present content, a and b, to end with a, b and c; writing
  // back what `app` last knew would lose "b".
  ASSERT_TRUE(app.setValue("c", std::int64_t{3}));  // must not drop "b"
  JsonFileUserDefaults fresh(file);
  EXPECT_EQ(fresh.value("a"), DefaultsValue(std::int64_t{1}));
  EXPECT_EQ(fresh.value("b"), DefaultsValue(std::int64_t{2}));
  EXPECT_EQ(fresh.value("c"), DefaultsValue(std::int64_t{3}));
}

TEST(JsonFileUserDefaults, ConcurrentWritersLoseNothing) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "d.json";
  // Two store objects, so a mutex inside one of them could not keep the writers apart. The reader
  // thread shares `first` with a writer and so also tries one object from two threads.
  JsonFileUserDefaults first(file), second(file);
  auto writeMany = [&](JsonFileUserDefaults& defaults, const std::string& prefix) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(defaults.setValue(prefix + std::to_string(i), std::int64_t{i}));
  };
  std::thread a([&] { writeMany(first, "a"); });
  std::thread b([&] { writeMany(second, "b"); });
  std::thread reader([&] {
    // The result is ignored because "a0" may not be written yet; the point is reading during the
    // writes.
    for (int i = 0; i < 20; ++i) (void)first.value("a0");
  });
  a.join();
  b.join();
  reader.join();
  JsonFileUserDefaults fresh(file);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fresh.value("a" + std::to_string(i)), DefaultsValue(std::int64_t{i}));
    // All 40 keys have to be there: a writer that saved over a stale copy would drop some of the
    // other's.
    EXPECT_EQ(fresh.value("b" + std::to_string(i)), DefaultsValue(std::int64_t{i}));
  }
}

// Lets this process open only `spare` more descriptors until it ends.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open returns the lowest free number, so this finds where new descriptors would start; it is
    // closed again to leave that number free.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit limited = saved_;
    // The limit is one above the highest number allowed. If 7 is the lowest free, spare 0 gives
    // limit 7 and every open fails, while spare 1 gives limit 8 and just number 7 can be used. The
    // hard limit is unchanged, so the soft one can be raised again.
    limited.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    ok_ = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &limited) == 0;
  }
  ~DescriptorShortage() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy's destructor would lift the limit while the original was still in use.
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(JsonFileUserDefaults, AFileThatCannotBeOpenedForAMomentIsNotUnreadable) {
  // The file is fine; only the process could not open it then. That
  // must neither hide the settings afterwards nor move them aside.
  struct Case {
    const char* name;
    int spare;  // descriptors left: 0 fails every open, 1 leaves only the lock file
  };
  for (const Case c : {Case{"read", 0}, Case{"change", 1}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path file = temp.path() / "d.json";
    ASSERT_TRUE(JsonFileUserDefaults(file).setValue("a", std::int64_t{1}));
    JsonFileUserDefaults defaults(file);
    {
      // Created after the store and its file, so the shortage falls on the calls in this block and
      // ends with it.
      DescriptorShortage shortage(c.spare);
      ASSERT_TRUE(shortage.ok());
      if (c.spare == 0) {
        (void)defaults.value("a");
        EXPECT_FALSE(defaults.holdsStoredValues()) << "what was read is not what is stored";
      } else {
        // The single descriptor left goes to the lock file, so the change has to report failure
        // and leave the stored file as it was.
        EXPECT_FALSE(defaults.setValue("b", std::int64_t{2})) << "no new file could be written";
      }
    }
    // The same store object has to recover by itself once files can be opened again; a failed open
    // must not be remembered as an empty or damaged file.
    EXPECT_EQ(defaults.value("a"), DefaultsValue(std::int64_t{1}));
    EXPECT_TRUE(defaults.holdsStoredValues());
    EXPECT_FALSE(fs::exists(temp.path() / "d.json.unreadable"));
    ASSERT_TRUE(defaults.setValue("b", std::int64_t{2}));
    JsonFileUserDefaults fresh(file);
    EXPECT_EQ(fresh.value("a"), DefaultsValue(std::int64_t{1}));
    EXPECT_EQ(fresh.value("b"), DefaultsValue(std::int64_t{2}));
  }
}

TEST(JsonFileUserDefaults, StandardPathFollowsXdgConfigHome) {
  const char* previousConfig = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string savedConfig = previousConfig ? previousConfig : "";
  setenv("XDG_CONFIG_HOME", "/config/here", 1);
  EXPECT_EQ(JsonFileUserDefaults::standardPath(), fs::path("/config/here/tandrel-companion/defaults.json"));
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  const char* home = std::getenv("HOME");
  // The fallback can be predicted here just when HOME is an absolute path, so otherwise the check
  // is left out.
  if (home && home[0] == '/') {
    EXPECT_EQ(JsonFileUserDefaults::standardPath(), fs::path(home) / ".config/tandrel-companion/defaults.json");
  }
  // Unset and empty are different states, so a variable that was not set before is removed again.
  if (previousConfig) {
    setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tandrel::platform
