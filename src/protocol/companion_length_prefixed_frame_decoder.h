#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "protocol/companion_secure_protocol_error.h"

namespace tandrel::protocol {

// Splits a received byte stream into length-prefixed unit bodies. Owned by
// one inbound channel and used only on its queue.
class CompanionLengthPrefixedFrameDecoder {
 public:
  // Adds received bytes and returns every body now complete, in arrival
  // order. A prefix over the unit limit fails with frameTooLarge as soon as
  // its 4 bytes are in; the buffer is then empty and the bodies completed in
  // this call are dropped.
  base::Expected<std::vector<base::Bytes>, CompanionSecureProtocolError> append(base::ByteView bytes);

  // Bytes of the one incomplete unit held between calls.
  const base::Bytes& bufferedData() const { return bufferedData_; }

 private:
  base::Bytes bufferedData_;
};

}  // namespace tandrel::protocol
