// The clipboard reader over its own X connection to a private Xvfb, with
// holders of the test's own: one in one piece, one that answers late, one
// that sends a large picture in INCR pieces, and one that never answers.

#include "platform/x11_clipboard/xcb_clipboard_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "support/polling.h"
#include "support/test_environment.h"
#include "support/x11_clipboard_holder.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using platform::x11::ClipboardSelectionReader;
using runtime::PasteboardReading;
using runtime::PasteboardType;
using Reading = std::shared_ptr<const PasteboardReading>;
using std::chrono::milliseconds;

// Upper bound for the polling in awaitAll. A read that completes early ends the wait at once, so
// the bound costs time only in a failing test.
constexpr std::chrono::seconds kLimit{30};

// Bytes that look like a PNG and differ all along, so a lost or doubled
// piece shows.
std::string picture(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Keeps the low byte of (i * 7919) >> 3: i = 1 gives 989, stored as 221, and i = 2 gives 1979,
  // stored as 187. A size below 8 still returns the whole 8-byte signature.
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  return bytes;
}

class XcbClipboardReaderTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may use reader_ without
  // checking it.
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(xvfb_);
    auto opened = platform::x11::openXcbClipboardReader(xvfb_.displayName(), completions_);
    ASSERT_TRUE(opened.hasValue()) << opened.error();
    reader_ = std::move(*opened);
  }

  std::unique_ptr<X11ClipboardHolder> hold(X11ClipboardHolder::Options options) {
    auto holder = std::make_unique<X11ClipboardHolder>(xvfb_.displayName(), std::move(options));
    EXPECT_TRUE(holder->owns());
    return holder;
  }
  // Only starts the read. The callback writes through a reference, so `into` must outlive the
  // completion, which awaitAll runs.
  void read(std::vector<PasteboardType> types, std::optional<Reading>& into) {
    reader_->read(std::move(types), [&into](Reading reading) { into = std::move(reading); });
  }
  // Drains completions_ on every poll, because callbacks queued there do not run by themselves.
  // Returns false if some result is still unset after kLimit.
  bool awaitAll(const std::vector<std::optional<Reading>*>& results) {
    return eventually(
        [&] {
          completions_.runUntilIdle();
          return std::all_of(results.begin(), results.end(), [](auto* result) { return result->has_value(); });
        },
        kLimit);
  }
  // After a timeout the expectation fails and an empty reading is returned, so callers can
  // dereference the pointer and go on to report their own checks.
  Reading readNow(std::vector<PasteboardType> types) {
    std::optional<Reading> result;
    read(std::move(types), result);
    EXPECT_TRUE(awaitAll({&result}));
    return result.value_or(std::make_shared<PasteboardReading>());
  }

  // Members are destroyed in reverse order: the reader goes first, while the executor it was given
  // and the X server still exist.
  XvfbServer xvfb_;
  base::ManualExecutor completions_;
  std::unique_ptr<ClipboardSelectionReader> reader_;
};

TEST_F(XcbClipboardReaderTest, WhatAHolderSendsIsReadExactly) {
  struct Case {
    const char* name;
    X11ClipboardHolder::Options holder;
    PasteboardType type;
    std::string expected;
  };
  const std::string text = "kopiert: \u00e4\u00f6\u00fc \u6771\u4eac \U0001F642";
  const std::string large = picture(8 << 20);
  // The holder's options are positional: target, bytes, whether it answers, delay before the
  // answer, piece size (0 for one piece), pause between pieces. The Latin-1 case turns 4 bytes
  // into 6 of UTF-8. The rich text is 300,008 bytes, so its fourth piece carries just 8.
  const Case cases[] = {
      {"text in one piece", {"UTF8_STRING", text}, PasteboardType::string, text},
      {"Latin-1 text", {"STRING", "Gr\xfc\xdf"}, PasteboardType::string, "Gr\u00fc\u00df"},
      {"an answer after half a second", {"UTF8_STRING", text, true, milliseconds(500)}, PasteboardType::string, text},
      // 128 pieces 10 ms apart: longer than the holder's second in all, but
      // never a second without a piece.
      {"8 MiB of picture in INCR pieces", {"image/png", large, true, milliseconds(0), 64 << 10, milliseconds(10)},
       PasteboardType::png, large},
      {"rich text in INCR pieces", {"text/rtf", "{\\rtf1 " + std::string(300'000, 'r') + "}", true,
                                    milliseconds(0), 100'000, milliseconds(0)},
       PasteboardType::rtf, "{\\rtf1 " + std::string(300'000, 'r') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = hold(c.holder);
    auto reading = readNow({c.type});
    EXPECT_FALSE(reading->ownerGaveNoAnswer);
    const auto* value = reading->find(c.type);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->size, c.expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of picture.
    EXPECT_TRUE(value->bytes == base::toBytes(c.expected));
  }
}

TEST_F(XcbClipboardReaderTest, APictureOverTheLimitIsLeftUnread) {
  // One MiB above the limit for this type. Both ways of sending must be refused, and the reading
  // must still report the full size.
  const std::size_t size = runtime::pasteboardReadLimit(PasteboardType::png) + (1 << 20);
  for (std::size_t pieceSize : {std::size_t{0}, std::size_t{1} << 20}) {
    SCOPED_TRACE(pieceSize == 0 ? "in one piece" : "in INCR pieces");
    auto holder = hold({"image/png", picture(size), true, milliseconds(0), pieceSize, milliseconds(0)});
    auto reading = readNow({PasteboardType::png});
    const auto* value = reading->find(PasteboardType::png);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->isOversized());
    EXPECT_EQ(value->size, size);
  }
}

// A holder that never answers is asked once; reads meanwhile and after
// share that answer, until it copies anew.
TEST_F(XcbClipboardReaderTest, AHolderThatNeverAnswersIsAskedOnceUntilItCopiesAgain) {
  auto holder = hold({"UTF8_STRING", "never sent", false});
  std::optional<Reading> first, second;
  read({PasteboardType::string}, first);
  read({PasteboardType::png, PasteboardType::string}, second);
  ASSERT_TRUE(awaitAll({&first, &second}));
  EXPECT_TRUE((*first)->ownerGaveNoAnswer);
  // Compares the shared pointers, not the contents: the second read, though it also asks for a
  // picture, joined the one still pending and got the same object.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(holder->requestCount(), 1);

  EXPECT_TRUE(readNow({PasteboardType::string})->ownerGaveNoAnswer);
  EXPECT_EQ(holder->requestCount(), 1);

  // Taking the selection again counts as a new copy, so the remembered silence no longer applies
  // and the count goes from 1 to 2.
  holder->takeAgain();
  EXPECT_TRUE(readNow({PasteboardType::string})->ownerGaveNoAnswer);
  EXPECT_EQ(holder->requestCount(), 2);

  // The silent holder is still alive but has lost the selection. Its silence must not be held
  // against the new owner.
  auto answering = hold({"UTF8_STRING", "another copy"});
  auto reading = readNow({PasteboardType::string});
  ASSERT_NE(reading->find(PasteboardType::string), nullptr);
  EXPECT_EQ(reading->find(PasteboardType::string)->bytes, base::toBytes("another copy"));
}

// No holder is created, so the selection has no owner. That must stay distinct from an owner that
// does not answer.
TEST_F(XcbClipboardReaderTest, AnEmptyClipboardReadsAsEmpty) {
  auto reading = readNow({PasteboardType::string});
  EXPECT_FALSE(reading->ownerGaveNoAnswer);
  EXPECT_TRUE(reading->values.empty());
}

}  // namespace
}  // namespace tandrel::testing
