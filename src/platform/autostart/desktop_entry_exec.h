#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::platform::autostart {

// The Exec value of a desktop entry that runs `program` without arguments,
// as written in the file: the program in double quotes with `"`, `` ` ``,
// `$` and `\` escaped by a backslash, "%" doubled, and then the string
// value's own escape applied (every backslash doubled). None when `program`
// holds a character no autostart parser reads back as written ("%", `\` or
// a control character).
std::optional<std::string> desktopEntryExecValue(std::string_view program);

// The program an Exec value as written in the file starts: the string
// escapes undone, then the first argument unquoted. None for a value that
// breaks the rules (an unknown escape, an unclosed quote, no program).
std::optional<std::string> desktopEntryExecProgram(std::string_view value);

}  // namespace tandrel::platform::autostart
