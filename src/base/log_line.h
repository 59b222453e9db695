#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace tandrel::base {

// One line of the standard-error log: "[level] category: message\n".
std::string formatLogLine(LogLevel level, std::string_view category, std::string_view message);

}  // namespace tandrel::base
