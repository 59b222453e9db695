/*
 * Turns failures into the texts a device receives: `failure` maps each enumerator to a fixed text,
 * while `missingFile` builds the one that carries a path, for callers that know which path was
 * asked for.
 */
#include "files/companion_file_server_error.h"

namespace tandrel::files {

TransferFailure failure(CompanionFileServerError error) {
  using enum CompanionFileServerError;
  switch (error) {
    case missingFile: return {"Remote file not found: ."};
    case invalidManifest: return {"Invalid transfer manifest."};
    case invalidChunk: return {"Invalid transfer chunk."};
    case unsafePath: return {"Unsafe transfer path."};
    case checksumMismatch: return {"Transfer checksum mismatch."};
    case unexpectedOffset: return {"Unexpected transfer offset."};
    // Sent in French, as devices expect it.
    case suspended: return {"Transfert suspendu."};
    case notDirectory: return {"The remote path is not a folder."};
    case symbolicLinkForbidden: return {"Symbolic links are not allowed in transfers."};
    case manifestTooLarge: return {"The remote folder exceeds manifest limits."};
    case transferQuotaExceeded: return {"The transfer exceeds the allowed quotas."};
    case manifestChecksumMismatch: return {"The manifest checksum is incorrect."};
    case destinationAlreadyExists: return {"A completed transfer already exists at this destination."};
  }
  // Every enumerator returns from the switch, so only a value outside the enumeration gets here. A
  // new enumerator needs its own case, or it would be reported as an invalid manifest.
  return {"Invalid transfer manifest."};
}

TransferFailure missingFile(std::string_view relativePath) {
  return {"Remote file not found: " + std::string(relativePath) + "."};
}

}  // namespace tandrel::files
