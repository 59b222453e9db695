/*
 * Turns the harness's argument list into HarnessOptions in one left-to-right pass that stops at
 * the first bad argument. parsePort checks the port text, and usageError adds the usage to each
 * reason returned. Options may come in any order, and a repeated --state, --port or --display
 * keeps the last value.
 */
#include "harness/harness_options.h"

#include <charconv>
#include <optional>

namespace tandrel::testing {
namespace {

std::optional<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, value);
  // from_chars skips no spaces and takes no plus sign, and it stops at the first non-digit, so
  // "80x" leaves last short of end. "65536" fits an unsigned and is caught by the range check.
  if (text.empty() || error != std::errc() || last != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

base::Unexpected<std::string> usageError(const std::string& reason) {
  return base::unexpected(reason + "\n" + std::string(kHarnessUsage));
}

}  // namespace

base::Expected<HarnessOptions, std::string> parseHarnessOptions(const std::vector<std::string>& arguments) {
  HarnessOptions options;
  // Port 0 is both the default and a legal value, so a flag records whether the option was given.
  bool hasState = false;
  bool hasPort = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--state") {
      if (!hasValue || arguments[i + 1].empty()) return usageError("--state needs a folder");
      options.stateFolder = arguments[++i];
      hasState = true;
    } else if (argument == "--port") {
      auto port = hasValue ? parsePort(arguments[i + 1]) : std::nullopt;
      if (!port) return usageError("--port needs a number from 0 to 65535");
      options.port = *port;
      hasPort = true;
      ++i;
    } else if (argument == "--no-bonjour") {
      options.advertise = false;
    } else if (argument == "--stop-when-stdin-closes") {
      options.stopWhenStdinCloses = true;
    } else if (argument == "--display") {
      if (!hasValue || arguments[i + 1].empty()) return usageError("--display needs an X display name");
      options.display = arguments[++i];
    } else {
      return usageError("unknown argument: " + argument);
    }
  }
  if (!hasState) return usageError("--state is required");
  if (!hasPort) return usageError("--port is required");
  return options;
}

}  // namespace tandrel::testing
