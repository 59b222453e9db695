#pragma once

// Byte-exact comparison of our JSON writer with Python's
// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False),
// run by tests/peers/json_peer.py.

#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Python's canonical form of each document, in order; "!error" for one
// Python cannot read. None when the peer could not be run. Documents must
// not contain raw newlines (compact JSON never does).
std::optional<std::vector<std::string>> pythonCanonicalJson(const std::vector<std::string>& documents);

}  // namespace tandrel::testing
