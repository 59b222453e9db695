#include "app/companion_second_copy.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tandrel::app {
namespace {

class ScriptedTransport final : public CompanionControlTransport {
 public:
  std::unique_ptr<CompanionControlPort> open(Dispatch) override { return nullptr; }
  base::Expected<std::string, CompanionControlSendFailure> send(std::int32_t identifier,
                                                                std::chrono::milliseconds) override {
    sent.push_back(identifier);
    if (identifier == static_cast<std::int32_t>(CompanionControlRequest::status)) return statusAnswer;
    return std::string();
  }
  base::Expected<std::string, CompanionControlSendFailure> statusAnswer = std::string();
  std::vector<std::int32_t> sent;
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
    ScriptedTransport transport;
    transport.statusAnswer = c.answer;
    EXPECT_EQ(deferToRunningCopy(transport), c.exitCode);
    EXPECT_EQ(transport.sent, c.sent);
  }
}

TEST(CompanionSecondCopy, PortNameFallsBackToTheBuiltInIdentifier) {
  EXPECT_EQ(companionControlPortName(""), "com.quillfen.tandrel.companion.control");
  EXPECT_EQ(companionControlPortName("org.example.x"), "org.example.x.control");
}

}  // namespace
}  // namespace tandrel::app
