#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected_blocking.h"
#include "runtime/pasteboard.h"

namespace tandrel::testing {

// An in-memory clipboard holding any set of types at once, as another
// application may leave it. Counts its changes like the real one and
// records whether each read and write ran inside an expected-blocking
// bracket. Main executor only.
class FakePasteboard final : public runtime::Pasteboard {
 public:
  std::int64_t changeCount() override { return changeCount_; }
  std::optional<base::Bytes> read(runtime::PasteboardType type) override {
    ++readCount_;
    noteBracket();
    auto found = values_.find(type);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void write(runtime::PasteboardType type, base::ByteView value) override {
    ++writeCount_;
    noteBracket();
    values_.clear();
    values_.emplace(type, base::Bytes(value.begin(), value.end()));
    ++changeCount_;
  }

  // Another application copies these values.
  void copyFromElsewhere(std::map<runtime::PasteboardType, base::Bytes> values) {
    values_ = std::move(values);
    ++changeCount_;
  }
  const std::map<runtime::PasteboardType, base::Bytes>& values() const { return values_; }
  int readCount() const { return readCount_; }
  int writeCount() const { return writeCount_; }
  // Reads and writes that ran outside an expected-blocking bracket.
  int unbracketedAccessCount() const { return unbracketedAccessCount_; }

 private:
  void noteBracket() {
    if (base::ExpectedBlocking::shared().snapshot().depth == 0) ++unbracketedAccessCount_;
  }

  std::map<runtime::PasteboardType, base::Bytes> values_;
  std::int64_t changeCount_ = 0;
  int readCount_ = 0;
  int writeCount_ = 0;
  int unbracketedAccessCount_ = 0;
};

}  // namespace tandrel::testing
