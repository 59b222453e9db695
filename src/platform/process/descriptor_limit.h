#pragma once

namespace tandrel::platform::process {

// Raises this process's soft limit on open descriptors to its hard limit, as
// servers do: the common soft limit of 1,024 is soon reached by clients that
// hold connections open. Call once at start; a failure changes nothing.
void raiseDescriptorLimitToHard();

}  // namespace tandrel::platform::process
