#pragma once

#include <memory>

#include "base/executor.h"
#include "network/bonjour_advertiser.h"

namespace tandrel::platform {

// A BonjourAdvertiser over the Avahi client library. Avahi runs on a thread
// of its own (threaded poll); status reports are posted to `owner`, which
// must outlive the advertiser. Nothing touches D-Bus until the first
// setService.
std::unique_ptr<network::BonjourAdvertiser> makeAvahiBonjourAdvertiser(base::Executor& owner);

// The longest instance name DNS-SD allows is one 63-byte label; longer names
// are cut at a character boundary.
std::string truncatedServiceName(const std::string& name);

}  // namespace tandrel::platform
