#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::platform {

// The machine's model name for the advertisement and the hello: the DMI
// product name, read once on first use (safe from any thread); none when it
// cannot be read or is empty.
const std::optional<std::string>& companionHardwareModel();

// The value from the raw bytes the system gave: the bytes before the first
// zero byte, invalid UTF-8 replaced, white space and line breaks trimmed at
// both ends; none when nothing is left.
std::optional<std::string> hardwareModelFromRaw(std::string_view raw);

}  // namespace tandrel::platform
