#include "app/companion_second_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::app {
namespace {

// A scripted copy: answers the status as told, every other request empty.
struct ScriptedCopy {
  base::Expected<std::string, CompanionControlSendFailure> statusAnswer = std::string();
  std::vector<std::int32_t> sent;

  ControlRequestSending sender() {
    return [this](CompanionControlRequest request, std::chrono::milliseconds) {
      sent.push_back(static_cast<std::int32_t>(request));
      if (request == CompanionControlRequest::status) return statusAnswer;
      return base::Expected<std::string, CompanionControlSendFailure>(std::string());
    };
  }
};

TEST(CompanionSecondCopy, DefersOnlyToACopyThatAnswersItsStatus) {
  const std::int32_t status = 1;
  const std::int32_t menu = static_cast<std::int32_t>(CompanionControlRequest::showMenu);
  struct Case {
    const char* name;
    base::Expected<std::string, CompanionControlSendFailure> answer;
    std::optional<int> exitCode;
    std::vector<std::int32_t> sent;
  } cases[] = {
      {"a copy answers", std::string(R"({"streamingClientCount":0})"), 0, {status, menu}},
      {"nobody serves", base::unexpected(CompanionControlSendFailure::portNotFound), std::nullopt, {status}},
      {"no reply", base::unexpected(CompanionControlSendFailure::noReply), std::nullopt, {status}},
      {"an unreadable reply", std::string("{}"), std::nullopt, {status}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCopy copy;
    copy.statusAnswer = c.answer;
    EXPECT_EQ(deferToRunningCopy(copy.sender()), c.exitCode);
    EXPECT_EQ(copy.sent, c.sent);
  }
}

TEST(CompanionSecondCopy, PortNameFallsBackToTheBuiltInIdentifier) {
  EXPECT_EQ(companionControlPortName(""), "com.quillfen.tandrel.companion.control");
  EXPECT_EQ(companionControlPortName("org.example.x"), "org.example.x.control");
}

}  // namespace
}  // namespace tandrel::app
