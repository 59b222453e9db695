#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"

namespace tandrel::testing {

// A TCP port that is free on every one of `addresses` (numeric IPv4 or IPv6
// texts), found by letting the kernel pick one on the first address and
// binding the same port on the others; a few tries when another address
// has it taken. The probe sockets are closed again, so the port is only
// likely, not certain, to stay free until it is bound for real.
base::Expected<std::uint16_t, std::string> commonFreePort(const std::vector<std::string>& addresses);

}  // namespace tandrel::testing
