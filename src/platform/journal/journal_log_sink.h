#pragma once

#include <memory>

#include "base/log.h"

namespace tandrel::platform {

// A log sink that writes to the systemd journal: MESSAGE, PRIORITY, the
// subsystem as SYSLOG_IDENTIFIER and TANDREL_SUBSYSTEM, the category as
// TANDREL_CATEGORY. Returns null when this system has no journal, so the
// caller keeps the stderr sink.
std::shared_ptr<base::LogSink> makeJournalLogSink();

// Installs the journal sink when there is a journal; logs once that it
// stays on stderr otherwise.
void installJournalLogSinkIfAvailable();

}  // namespace tandrel::platform
