#pragma once

#include <optional>
#include <string>

#include "base/uuid.h"
#include "files/transfer_file_system.h"
#include "files/transfer_wire_records.h"

namespace tandrel::files {

// "Incoming/<lower-case id>.partial" and "Incoming/<lower-case id>".
std::string stagingFolderPath(const base::Uuid& transferID);
std::string completedFolderPath(const base::Uuid& transferID);
// "Incoming/.<lower-case id>.owner": the fingerprint of the device whose
// upload is staged. Beside the staging folder rather than in it, whose
// names are the device's and which completion moves into place.
std::string stagingOwnerPath(const base::Uuid& transferID);

// The recorded owner; none when there is no readable record.
std::optional<std::string> stagingOwner(TransferFolder& folder, const base::Uuid& transferID);
// Written and on disk before the staging folder is made, so a staging
// folder with a record always has a whole one.
FileResult<void> recordStagingOwner(TransferFolder& folder, const base::Uuid& transferID, const std::string& device);

// Deletes whatever the staging folder holds that is not an item of the
// manifest or a folder above one, or that is of another kind than its item;
// links are deleted, never followed.
FileResult<void> pruneStaging(TransferFolder& folder, const std::string& staging, const WireManifest& manifest);

}  // namespace tandrel::files
