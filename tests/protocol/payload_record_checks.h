#pragma once

// Shared checks for payload records: byte-exact round trips and tables of
// single edits to a valid payload.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "protocol/companion_request_id.h"
#include "support/python_json_peer.h"
#include "support/test_environment.h"

namespace tandrel::protocol::payload_checks {

inline constexpr std::string_view kRequestIDText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

inline CompanionRequestID testRequestID() { return {*base::Uuid::parse(kRequestIDText)}; }

// JSON text with each "$ID" replaced by the test request ID object.
inline std::string payload(std::string text) {
  const std::string id = R"({"rawValue":")" + std::string(kRequestIDText) + R"("})";
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id.size())) {
    text.replace(at, 3, id);
  }
  return text;
}

// `value` encodes to exactly `text`, and `text` decodes back to `value`.
template <class T>
void expectRoundTrip(const T& value, const std::string& text) {
  auto encoded = base::encodeJson(value);
  ASSERT_TRUE(encoded.hasValue()) << encoded.error().message;
  EXPECT_EQ(*encoded, text);
  auto decoded = base::decodeJson<T>(text);
  ASSERT_TRUE(decoded.hasValue()) << decoded.error().message;
  EXPECT_TRUE(*decoded == value);
}

// Each enumeration case travels as exactly its name.
template <class E>
void expectCaseNames(std::initializer_list<std::pair<const char*, E>> cases) {
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto read = base::readJson<E>(base::Json(name));
    ASSERT_TRUE(read.hasValue());
    EXPECT_EQ(*read, value);
    EXPECT_EQ(base::writeJson(value).value(), base::Json(name));
  }
}

template <class T>
base::Expected<T, base::JsonError> decodes(const std::string& text) {
  return base::decodeJson<T>(text);
}

// Our writer's text for each value is byte for byte what Python's canonical
// writer makes of it. Skips without the system Python.
template <class... T>
void expectPythonWritesTheSame(const T&... values) {
  if (!tandrel::testing::hasTool(tandrel::testing::kSystemPython)) {
    GTEST_SKIP() << "needs " << tandrel::testing::kSystemPython;
  }
  std::vector<std::string> texts;
  auto add = [&](const auto& value) {
    auto text = base::encodeJson(value);
    if (text) texts.push_back(std::move(*text));
    return text.hasValue();
  };
  ASSERT_TRUE((add(values) && ...));
  auto canonical = tandrel::testing::pythonCanonicalJson(texts);
  ASSERT_TRUE(canonical) << "the Python peer did not run";
  EXPECT_EQ(*canonical, texts);
}

// One change to a valid payload: the value at the JSON pointer `at` replaced
// by `value`, or the key removed when `value` is empty.
struct PayloadEdit {
  const char* name;
  std::string at;
  std::optional<base::Json> value;
  bool decodes;
};

template <class T>
void expectEdits(const std::string& validText, std::span<const PayloadEdit> edits) {
  auto valid = base::parseJson(validText);
  ASSERT_TRUE(valid.hasValue()) << validText;
  ASSERT_TRUE(base::readJson<T>(*valid).hasValue()) << validText;
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    base::Json json = *valid;
    base::Json::json_pointer pointer(edit.at);
    if (edit.value) {
      json[pointer] = *edit.value;
    } else {
      json[pointer.parent_pointer()].erase(pointer.back());
    }
    auto text = base::dumpJson(json);
    ASSERT_TRUE(text.hasValue());
    auto decoded = base::decodeJson<T>(*text);
    EXPECT_EQ(decoded.hasValue(), edit.decodes) << *text;
  }
}

}  // namespace tandrel::protocol::payload_checks
