#pragma once

#include <cstddef>
#include <optional>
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

  // Bytes of the one incomplete unit held between calls, its prefix
  // included.
  base::Bytes bufferedData() const;

 private:
  void clear();

  base::Bytes bufferedData_;  // an incomplete prefix or small unit
  // A unit of 64 KiB or more being gathered: its body alone, with room for
  // all of it.
  std::optional<std::size_t> gatheredLength_;
  base::Bytes gatheredBody_;
};

}  // namespace tandrel::protocol
