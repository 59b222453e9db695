#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/expected.h"

namespace tandrel::testing {

// The harness's command line:
//   tandrel-companion-harness --state DIR --port N [--no-bonjour] [--stop-when-stdin-closes]
//                             [--display NAME]
// Port 0 asks for any port that is free on every tailnet address.
struct HarnessOptions {
  std::filesystem::path stateFolder;
  std::uint16_t port = 0;
  bool advertise = true;  // off: no Bonjour service (tests in namespaces)
  // A test that owns the harness's stdin ends it by closing the pipe; started
  // by hand or in the background, stdin may be /dev/null or a terminal.
  bool stopWhenStdinCloses = false;
  // The X display to capture (":1"); empty: no capture.
  std::string display;

  bool operator==(const HarnessOptions&) const = default;
};

inline constexpr std::string_view kHarnessUsage =
    "usage: tandrel-companion-harness --state DIR --port N [--no-bonjour] [--stop-when-stdin-closes] "
    "[--display NAME]";

// The options, or a one-line reason followed by the usage.
base::Expected<HarnessOptions, std::string> parseHarnessOptions(const std::vector<std::string>& arguments);

}  // namespace tandrel::testing
