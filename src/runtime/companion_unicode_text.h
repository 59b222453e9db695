#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::runtime {

// What the input side needs to know about Unicode text: which texts are
// the same character (canonical equivalence) and where one user-perceived
// character ends (extended grapheme clusters). Any thread.
class CompanionUnicodeText {
 public:
  virtual ~CompanionUnicodeText() = default;

  // The NFC form of valid UTF-8 text, so canonically equivalent texts
  // compare equal byte for byte.
  virtual std::string canonicalForm(std::string_view utf8) const = 0;

  // The text split into its grapheme clusters, in order.
  virtual std::vector<std::string> characters(std::string_view utf8) const = 0;
};

}  // namespace tandrel::runtime
