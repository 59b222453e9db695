/*
 * Checks how a raw hardware model string is cleaned up, and that the process-wide value is one
 * stable object. An absent result, not an empty string, stands for no usable model.
 */
#include "platform/sysinfo/companion_hardware_model.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::platform {
namespace {

TEST(CompanionHardwareModel, NormalizesTheRawValue) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> expected;
  };
  // The s suffix keeps the bytes after \0, which a plain literal would lose on conversion. "\xFF"
  // and "1" are split because the hex escape would otherwise take in the digit.
  const Case cases[] = {
      {"plain", "ThinkPad X1", "ThinkPad X1"},
      {"trailing newline from sysfs", "OptiPlex 7090\n", "OptiPlex 7090"},
      {"white space at both ends", " \t Mac-like Box \r\n", "Mac-like Box"},
      {"stops at the first zero byte", "Model\0garbage"s, "Model"},
      {"first byte zero", "\0Model"s, std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n\t ", std::nullopt},
      {"invalid UTF-8 replaced", "Box\xFF" "1", "Box\xEF\xBF\xBD" "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hardwareModelFromRaw(c.raw), c.expected);
  }
}

TEST(CompanionHardwareModel, ComputedOnceAndStable) {
  const auto& first = companionHardwareModel();
  const auto& second = companionHardwareModel();
  EXPECT_EQ(&first, &second);
  // The host may offer no model, so only a present value is checked.
  if (first) {
    EXPECT_FALSE(first->empty());
  }
}

}  // namespace
}  // namespace tandrel::platform
