#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/crypto.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::testing {

// Units for tests of the channels and their users.

// A fixed session key.
base::crypto::Key32 channelTestKey();

// The unit of a plain handshake message.
base::Bytes plainUnit(const protocol::CompanionPlainMessage& message);
// A unit whose body is `body`.
base::Bytes rawUnit(const base::Bytes& body);
// A flags 0x01 secure frame unit carrying `message` with `sequence`.
base::Bytes secureUnit(const protocol::CompanionSecureMessage& message, std::uint64_t sequence,
                       const base::crypto::Key32& key = channelTestKey());

base::Bytes concat(std::initializer_list<base::Bytes> parts);

// What one sealed unit carries, opened with the expected sequence; a
// readable line for logs: "<sequence> <flags> <type>" or "open error: ...".
std::string describeSealedUnit(const base::Bytes& unit, std::uint64_t expectedSequence,
                               const base::crypto::Key32& key = channelTestKey());

}  // namespace tandrel::testing
