#pragma once

#include <string>
#include <string_view>

namespace tandrel::files {

// The file server's own failures; each has the fixed text the device shows.
enum class CompanionFileServerError {
  missingFile,  // its text names the path as the device sent it
  invalidManifest,
  invalidChunk,
  unsafePath,
  checksumMismatch,
  unexpectedOffset,
  suspended,
  notDirectory,
  symbolicLinkForbidden,
  manifestTooLarge,
  transferQuotaExceeded,
  manifestChecksumMismatch,
  destinationAlreadyExists,
};

// The text a device receives for a failure: a fixed text, a decoder's
// complaint or the system's wording of a file-system error (never a path).
struct TransferFailure {
  std::string description;
  bool operator==(const TransferFailure&) const = default;
};

TransferFailure failure(CompanionFileServerError error);
TransferFailure missingFile(std::string_view relativePath);

}  // namespace tandrel::files
