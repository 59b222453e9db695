#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::bench {

// A unit of a download opened as a device that minds its cores would: the
// frame decrypted where it lies, and a file response's record (megabytes of
// Base64) cut out of the envelope, so the protocol's decoder reads only the
// small rest. Any other message is decoded whole.
struct DownloadedUnit {
  protocol::CompanionSecureMessage message;
  // A file response's record, still Base64, in the unit's buffer; the
  // response in `message` then has an empty payload.
  std::string_view recordBase64;
};

base::Expected<DownloadedUnit, std::string> openDownloadedUnit(std::span<std::uint8_t> body, base::ByteView key,
                                                               std::uint64_t sequence);

// A JSON object that begins with `head` (its first key and the opening
// quotation mark of a long string value) and whose next key is `nextKey`:
// the long string, and the object with that string emptied. Base64 holds
// no quotation mark, so the last `","nextKey":"` ends it. Nothing when the
// text has another form.
struct CutString {
  std::string_view contents;
  std::string rest;
};
std::optional<CutString> cutLongString(std::string_view text, std::string_view head, std::string_view nextKey);

}  // namespace tandrel::bench
