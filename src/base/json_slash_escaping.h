#pragma once

#include <string>
#include <string_view>

namespace tandrel::base {

// Writes every "/" of compact JSON text as "\/". In JSON text a "/" can only
// stand inside a string, where "\/" means the same character, so the value
// read back is unchanged; some readers on the devices and the status output
// expect this form.
std::string escapeSlashes(std::string_view json);

}  // namespace tandrel::base
