#pragma once

// A table of JSON texts and what an envelope's decode makes of them.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace tandrel::protocol::message_checks {

template <class Message>
struct DecodeCase {
  const char* name;
  std::string json;
  std::optional<Message> expected;  // none: undecodable
};

template <class Message>
void expectDecodingTable(std::span<const DecodeCase<Message>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Message::decode(c.json);
    ASSERT_EQ(decoded.hasValue(), c.expected.has_value()) << c.json;
    if (c.expected) {
      EXPECT_TRUE(*decoded == *c.expected) << c.json;
    }
  }
}

}  // namespace tandrel::protocol::message_checks
