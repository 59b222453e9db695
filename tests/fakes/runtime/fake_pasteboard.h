#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected_blocking.h"
#include "runtime/pasteboard.h"

namespace tandrel::testing {

// An in-memory clipboard holding any set of types at once, as another
// application may leave it. Counts its changes like the real one, answers
// reads at once unless told to hold them or that the owner stopped
// answering, and records whether each write ran inside an expected-blocking
// bracket. Main executor only.
class FakePasteboard final : public runtime::Pasteboard {
 public:
  std::int64_t changeCount() override { return changeCount_; }
  void read(std::vector<runtime::PasteboardType> types, ReadCompletion completion) override {
    ++readCount_;
    held_.push_back({std::move(types), std::move(completion)});
    if (!holding_) answerHeldReads();
  }
  void write(runtime::PasteboardType type, base::ByteView value) override {
    ++writeCount_;
    if (base::ExpectedBlocking::shared().snapshot().depth == 0) ++unbracketedAccessCount_;
    values_.clear();
    values_.emplace(type, base::Bytes(value.begin(), value.end()));
    ++changeCount_;
  }

  // Another application copies these values.
  void copyFromElsewhere(std::map<runtime::PasteboardType, base::Bytes> values) {
    values_ = std::move(values);
    ++changeCount_;
  }
  // The application holding the clipboard stops (or starts again)
  // answering, without the clipboard changing.
  void setOwnerAnswers(bool answers) { ownerAnswers_ = answers; }
  // Reads wait for answerHeldReads() while held.
  void holdReads(bool hold) { holding_ = hold; }
  // Answers every waiting read with what the clipboard holds now.
  void answerHeldReads() {
    auto reads = std::exchange(held_, {});
    for (auto& [types, completion] : reads) completion(reading(types));
  }
  std::size_t heldReadCount() const { return held_.size(); }

  const std::map<runtime::PasteboardType, base::Bytes>& values() const { return values_; }
  int readCount() const { return readCount_; }
  int writeCount() const { return writeCount_; }
  // Writes that ran outside an expected-blocking bracket.
  int unbracketedAccessCount() const { return unbracketedAccessCount_; }

 private:
  struct HeldRead {
    std::vector<runtime::PasteboardType> types;
    ReadCompletion completion;
  };

  std::shared_ptr<const runtime::PasteboardReading> reading(const std::vector<runtime::PasteboardType>& types) const {
    auto reading = std::make_shared<runtime::PasteboardReading>();
    reading->ownerGaveNoAnswer = !ownerAnswers_;
    if (!ownerAnswers_) return reading;
    for (auto type : types) {
      auto found = values_.find(type);
      if (found == values_.end()) continue;
      const base::Bytes& bytes = found->second;
      // The real clipboard leaves what is over its limit unread.
      reading->values[type] = bytes.size() > runtime::pasteboardReadLimit(type)
                                  ? runtime::PasteboardValue{{}, bytes.size()}
                                  : runtime::PasteboardValue{bytes, bytes.size()};
    }
    return reading;
  }

  std::map<runtime::PasteboardType, base::Bytes> values_;
  std::vector<HeldRead> held_;
  std::int64_t changeCount_ = 0;
  bool ownerAnswers_ = true;
  bool holding_ = false;
  int readCount_ = 0;
  int writeCount_ = 0;
  int unbracketedAccessCount_ = 0;
};

}  // namespace tandrel::testing
