#pragma once

// Byte-exact comparison of record encodings with Python's canonical JSON
// writer (tests/peers/json_peer.py).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/python_json_peer.h"
#include "support/test_environment.h"

namespace tandrel::protocol::payload_checks {

// Each value encodes to exactly what Python writes for the same document.
template <class... T>
void expectPythonCanonical(const T&... values) {
  std::vector<std::string> ours;
  auto add = [&ours](const auto& value) {
    auto encoded = base::encodeJson(value);
    ASSERT_TRUE(encoded.hasValue()) << encoded.error().message;
    ours.push_back(*encoded);
  };
  (add(values), ...);
  ASSERT_EQ(ours.size(), sizeof...(T));
  auto python = tandrel::testing::pythonCanonicalJson(ours);
  ASSERT_TRUE(python.has_value()) << "the Python JSON peer did not run";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    EXPECT_EQ(ours[i], (*python)[i]);
  }
}

}  // namespace tandrel::protocol::payload_checks
