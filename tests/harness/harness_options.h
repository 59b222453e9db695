#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/expected.h"

namespace tandrel::testing {

// The harness's command line:
//   tandrel-companion-harness --state DIR --port N [--no-bonjour]
// Port 0 asks for any port that is free on every tailnet address.
struct HarnessOptions {
  std::filesystem::path stateFolder;
  std::uint16_t port = 0;
  bool advertise = true;  // off: no Bonjour service (tests in namespaces)

  bool operator==(const HarnessOptions&) const = default;
};

inline constexpr std::string_view kHarnessUsage =
    "usage: tandrel-companion-harness --state DIR --port N [--no-bonjour]";

// The options, or a one-line reason followed by the usage.
base::Expected<HarnessOptions, std::string> parseHarnessOptions(const std::vector<std::string>& arguments);

}  // namespace tandrel::testing
