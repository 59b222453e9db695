// The clipboard reader over a scripted selection on virtual time: sharing,
// giving up, and the forms each clipboard type is read from.

#include "platform/x11_clipboard/clipboard_selection_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/platform/fake_selection_source.h"

namespace tandrel::testing {
namespace {

using platform::x11::ClipboardSelectionReader;
using runtime::PasteboardReading;
using runtime::PasteboardType;
using runtime::PasteboardValue;
using Form = FakeSelectionSource::Form;
using Reading = std::shared_ptr<const PasteboardReading>;

// The size is kept beside the bytes because the two can differ: a value over the limit is reported
// with its true size and no bytes.
PasteboardValue valueOf(const std::string& text) { return {base::toBytes(text), text.size()}; }

// The order of the members matters. makeReader runs as the initialiser of reader and sets source,
// so source has to be declared before it, or its own null initialiser would wipe the pointer. The
// queue comes first because the reader uses it until destroyed.
struct ClipboardSelectionReaderTest : ::testing::Test {
  base::ManualExecutor queue;
  FakeSelectionSource* source = nullptr;
  std::unique_ptr<ClipboardSelectionReader> reader = makeReader();

  std::unique_ptr<ClipboardSelectionReader> makeReader() {
    auto fake = std::make_unique<FakeSelectionSource>();
    // The reader takes ownership of the fake, and this pointer lets tests script it afterwards. It
    // is valid only as long as the reader lives.
    source = fake.get();
    // The deleter does nothing, because the queue is a member of the fixture and must not be freed
    // through the shared pointer.
    return std::make_unique<ClipboardSelectionReader>(
        std::move(fake), std::shared_ptr<base::Executor>(&queue, [](base::Executor*) {}), queue);
  }
  // Starts a read whose result lands in `into`.
  void read(std::vector<PasteboardType> types, std::optional<Reading>& into) {
    // The callback writes through a reference, so the caller's variable has to live until the
    // queue has run.
    reader->read(std::move(types), [&into](Reading reading) { into = std::move(reading); });
  }
  Reading readNow(std::vector<PasteboardType> types) {
    std::optional<Reading> result;
    read(std::move(types), result);
    queue.runUntilIdle();
    EXPECT_TRUE(result.has_value());
    // An assertion cannot leave a function that returns a value, so a missing answer is recorded
    // and an empty reading returned, which callers can dereference.
    return result.value_or(std::make_shared<PasteboardReading>());
  }
};

// Reads that arrive while one runs join it: the selection is asked for its
// targets once and for each form once, and every read gets that result.
TEST_F(ClipboardSelectionReaderTest, ReadsThatArriveWhileOneRunsShareIt) {
  source->forms = {{"UTF8_STRING", "text"}, {"image/png", "picture"}};
  std::optional<Reading> first, second, third;
  source->onAsk = [&](const std::string& target) {
    // The hook runs for each target asked. Joining only on TARGETS adds the two reads once, while
    // the first is still under way.
    if (target != "TARGETS") return;
    read({PasteboardType::png, PasteboardType::rtf, PasteboardType::url, PasteboardType::string}, second);
    read({PasteboardType::string}, third);
  };
  read({PasteboardType::string}, first);
  queue.runUntilIdle();

  // The first read wanted only text; image/png is asked because a joined read brought it in. RTF
  // and URL are not among the offered forms, so nothing is asked for them.
  EXPECT_EQ(source->asked, (std::vector<std::string>{"TARGETS", "UTF8_STRING", "image/png"}));
  ASSERT_TRUE(first && second && third);
  // The contents are equal, so the first read also receives the picture it never requested.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *third);
  EXPECT_EQ((*first)->values, (std::map<PasteboardType, PasteboardValue>{{PasteboardType::png, valueOf("picture")},
                                                                          {PasteboardType::string, valueOf("text")}}));
  EXPECT_FALSE((*first)->ownerGaveNoAnswer);

  // Cleared so that the next TARGETS does not start the two extra reads again.
  source->onAsk = nullptr;
  readNow({PasteboardType::string});
  // Three from the shared read, then TARGETS and UTF8_STRING once more.
  EXPECT_EQ(source->asked.size(), 5u) << "a read after the shared one asks again";
}

// A holder that stopped answering is not asked again until the selection
// changes, by another holder or the same one copying anew.
TEST_F(ClipboardSelectionReaderTest, AHolderThatGaveNoAnswerIsNotAskedAgainUntilTheSelectionChanges) {
  source->forms = {{"UTF8_STRING", "text"}};
  source->answers = false;
  for (int time = 0; time < 3; ++time) {
    auto reading = readNow({PasteboardType::string});
    EXPECT_TRUE(reading->ownerGaveNoAnswer);
    EXPECT_TRUE(reading->values.empty());
  }
  // Three reads but one question: the second and third are answered from what the first one found
  // out.
  EXPECT_EQ(source->asked, std::vector<std::string>{"TARGETS"});

  source->answers = true;
  EXPECT_TRUE(readNow({PasteboardType::string})->ownerGaveNoAnswer) << "the same copy stays given up";

  // A new copy ends the giving up, although the holder's answers were already back before it.
  source->copy({{"UTF8_STRING", "copied again"}});
  auto reading = readNow({PasteboardType::string});
  EXPECT_FALSE(reading->ownerGaveNoAnswer);
  EXPECT_EQ(reading->values.at(PasteboardType::string), valueOf("copied again"));

  source->answers = false;
  // Both the window and the change count are new, so this holder is asked, and it too falls
  // silent. The next one differs again in both and is asked in its turn.
  source->holder = FakeSelectionSource::Owner{0x300001, source->holder->changes + 1};
  EXPECT_TRUE(readNow({PasteboardType::string})->ownerGaveNoAnswer);
  source->answers = true;
  source->holder = FakeSelectionSource::Owner{0x400001, source->holder->changes + 1};
  EXPECT_FALSE(readNow({PasteboardType::string})->ownerGaveNoAnswer) << "another holder is asked";
}

// A holder that answers the targets but not a value gives the whole read
// up: nothing read before it is handed out.
TEST_F(ClipboardSelectionReaderTest, AValueThatNeverComesGivesTheWholeReadUp) {
  source->forms = {{"image/png", "picture"}, {"UTF8_STRING", "text"}};
  source->onAsk = [&](const std::string& target) {
    // The picture is read first and arrives; the holder falls silent only at the text. The picture
    // must then be missing from the result as well.
    if (target == "UTF8_STRING") source->answers = false;
  };
  auto reading = readNow({PasteboardType::png, PasteboardType::string});
  EXPECT_TRUE(reading->ownerGaveNoAnswer);
  EXPECT_TRUE(reading->values.empty());
}

TEST_F(ClipboardSelectionReaderTest, EachTypeIsReadFromTheFormsQtOffers) {
  struct Case {
    const char* name;
    std::vector<Form> forms;
    PasteboardType type;
    std::optional<PasteboardValue> expected;
  };
  // In Latin-1 the last two letters are one byte each. The value expected from STRING is UTF-8,
  // where they take two, so 4 bytes become 6.
  const std::string latin1 = "Gr\xfc\xdf";
  // One byte over is the smallest size that has to be left unread.
  const std::string bigPicture(runtime::pasteboardReadLimit(PasteboardType::png) + 1, 'p');
  // The first case offers the MIME name ahead of UTF8_STRING, so the choice must follow the
  // reader's preference and not the order of the offer. A form's third field marks it as refused
  // when asked for.
  const Case cases[] = {
      {"UTF-8 before its MIME name", {{"text/plain;charset=utf-8", "mime"}, {"UTF8_STRING", "utf8"}},
       PasteboardType::string, valueOf("utf8")},
      {"STRING is Latin-1", {{"STRING", latin1}}, PasteboardType::string, valueOf("Gr\u00fc\u00df")},
      {"TEXT", {{"TEXT", "text"}}, PasteboardType::string, valueOf("text")},
      {"a refused form leaves the next", {{"UTF8_STRING", "utf8", true}, {"STRING", "latin"}},
       PasteboardType::string, valueOf("latin")},
      {"the first URI of a list", {{"text/uri-list", "# comment\r\nhttps://a.example/\r\nhttps://b.example/\r\n"}},
       PasteboardType::url, valueOf("https://a.example/")},
      {"RTF under its other names", {{"application/rtf", "{\\rtf1 a}"}}, PasteboardType::rtf, valueOf("{\\rtf1 a}")},
      {"an empty value counts", {{"image/png", ""}}, PasteboardType::png, valueOf("")},
      {"a picture over the limit is left unread", {{"image/png", bigPicture}}, PasteboardType::png,
       PasteboardValue{{}, bigPicture.size()}},
      {"a form of another type is no text", {{"image/png", "picture"}}, PasteboardType::string, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a fresh copy, so nothing the reader remembers of the previous selection applies
    // to it.
    source->copy(c.forms);
    auto reading = readNow({c.type});
    EXPECT_FALSE(reading->ownerGaveNoAnswer);
    const auto* value = reading->find(c.type);
    // Turning the pointer into an optional keeps a type that is absent apart from one that is
    // present but empty.
    EXPECT_EQ(value ? std::optional(*value) : std::nullopt, c.expected);
  }
}

TEST_F(ClipboardSelectionReaderTest, AClipboardNobodyHoldsIsEmpty) {
  source->holder.reset();
  auto reading = readNow({PasteboardType::string});
  // Having no holder is different from having a silent one: the reading is empty, but it is not
  // marked as unanswered.
  EXPECT_FALSE(reading->ownerGaveNoAnswer);
  EXPECT_TRUE(reading->values.empty());
  EXPECT_TRUE(source->asked.empty());
}

TEST_F(ClipboardSelectionReaderTest, NothingIsAnsweredOnceTheReaderIsGone) {
  source->forms = {{"UTF8_STRING", "text"}};
  std::optional<Reading> result;
  read({PasteboardType::string}, result);
  // Work of the read may still wait in the queue, and it has to do nothing once the reader is
  // destroyed. The fake goes with the reader, so source must not be used from here on.
  reader.reset();
  queue.runUntilIdle();
  // The variable outlives the reader, so a late callback would show up here.
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace tandrel::testing
