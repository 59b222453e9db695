/*
 * Converts the records for browsing the shared folder and requesting a manifest to and from JSON.
 * Each record has a table of wire keys, and the macro lines at the end build its codec from that
 * table. Listings nest entries and manifest responses nest items, so those inner tables shape the
 * outer messages as well. Paths pass through as plain strings.
 */
#include "protocol/companion_file_browsing_messages.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using BrowseRequest = protocol::CompanionFileBrowseRequest;
constexpr auto kBrowseRequest = recordFields<BrowseRequest>(
    "a file browse request object", required("requestID", &BrowseRequest::requestID),
    optional("relativePath", &BrowseRequest::relativePath));

using Entry = protocol::CompanionRemoteFileEntry;
// byteCount is required, so a folder still has to send its 0, while an unknown modification time
// is expressed by leaving modifiedAt out.
constexpr auto kEntry = recordFields<Entry>(
    "a remote file entry object", required("id", &Entry::id), required("relativePath", &Entry::relativePath),
    required("name", &Entry::name), required("kind", &Entry::kind), required("byteCount", &Entry::byteCount),
    optional("modifiedAt", &Entry::modifiedAt));

using Listing = protocol::CompanionFileListing;
// entries stays required on failure, so a failed listing carries an empty array beside
// errorMessage.
constexpr auto kListing = recordFields<Listing>(
    "a file listing object", required("requestID", &Listing::requestID),
    optional("relativePath", &Listing::relativePath), required("entries", &Listing::entries),
    optional("errorMessage", &Listing::errorMessage));

using ManifestRequest = protocol::CompanionFileManifestRequest;
constexpr auto kManifestRequest = recordFields<ManifestRequest>(
    "a file manifest request object", required("requestID", &ManifestRequest::requestID),
    required("relativePaths", &ManifestRequest::relativePaths),
    required("chunkByteCount", &ManifestRequest::chunkByteCount));

using ManifestItem = protocol::CompanionRemoteManifestItem;
// The table does not tie sha256 to kind; a folder without a hash and a file without one both fit
// it.
constexpr auto kManifestItem = recordFields<ManifestItem>(
    "a remote manifest item object", required("id", &ManifestItem::id),
    required("relativePath", &ManifestItem::relativePath), required("kind", &ManifestItem::kind),
    required("byteCount", &ManifestItem::byteCount), optional("sha256", &ManifestItem::sha256));

using ManifestResponse = protocol::CompanionFileManifestResponse;
// A failure still needs items and chunkByteCount; only transferID may be left out.
constexpr auto kManifestResponse = recordFields<ManifestResponse>(
    "a file manifest response object", required("requestID", &ManifestResponse::requestID),
    optional("transferID", &ManifestResponse::transferID), required("items", &ManifestResponse::items),
    required("chunkByteCount", &ManifestResponse::chunkByteCount),
    optional("errorMessage", &ManifestResponse::errorMessage));

TANDREL_JSON_RECORD_CODEC(BrowseRequest, kBrowseRequest)
TANDREL_JSON_RECORD_CODEC(Entry, kEntry)
TANDREL_JSON_RECORD_CODEC(Listing, kListing)
TANDREL_JSON_RECORD_CODEC(ManifestRequest, kManifestRequest)
TANDREL_JSON_RECORD_CODEC(ManifestItem, kManifestItem)
TANDREL_JSON_RECORD_CODEC(ManifestResponse, kManifestResponse)

}  // namespace tandrel::base
