#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "files/transfer_wire_records.h"
#include "protocol/companion_file_command.h"
#include "support/device_client.h"

namespace tandrel::testing {

// A device's side of file transfers over an authenticated DeviceClient:
// builds manifests of local trees, sends file commands and reads their
// responses (answering the companion's pings meanwhile), and moves files
// chunk by chunk with several chunks in flight.
class FileTransferDevice {
 public:
  explicit FileTransferDevice(DeviceClient& client) : client_(client) {}

  // The reply record's JSON, or the response's error text.
  base::Expected<base::Json, std::string> command(protocol::CompanionFileOperation operation, const base::Json& request);

  // An upload manifest of every folder and file below `tree` (relative
  // paths, sorted), each file hashed.
  static files::WireManifest uploadManifest(const std::filesystem::path& tree, std::int64_t chunkByteCount);

  base::Expected<files::WireOffsets, std::string> prepare(const files::WireManifest& manifest,
                                                          const files::WireOffsets& requested = {});
  // Sends `source` from `offset` in chunks with up to `window` in flight;
  // stops after `stopAfter` bytes of this call when given. The offset after
  // the last receipt, or the first error text.
  base::Expected<std::int64_t, std::string> sendFile(const files::WireManifest& manifest, const files::WireItem& item,
                                                     const std::filesystem::path& source, std::int64_t offset,
                                                     std::size_t window = 4,
                                                     std::optional<std::int64_t> stopAfter = std::nullopt);
  // Reads the whole file into `target` with up to `window` requests in flight.
  base::Expected<void, std::string> receiveFile(const files::WireManifest& manifest, const files::WireItem& item,
                                                const std::filesystem::path& target, std::size_t window = 4);
  base::Expected<void, std::string> complete(const files::WireManifest& manifest);

  // Sends a manifest request and returns the reply.
  base::Expected<protocol::CompanionFileManifestResponse, std::string> requestManifest(
      std::vector<std::string> relativePaths, std::int64_t chunkByteCount);

  // Sends one command without waiting; its request id.
  base::Expected<base::Uuid, std::string> sendCommand(protocol::CompanionFileOperation operation,
                                                      const base::Json& request);
  // Sends a command whose payload is given as raw JSON bytes.
  base::Expected<base::Uuid, std::string> sendCommandBytes(protocol::CompanionFileOperation operation,
                                                           base::Bytes payload);
  // The next file response, answering pings on the way.
  base::Expected<protocol::CompanionFileResponse, std::string> nextResponse();

 private:
  DeviceClient& client_;
};

}  // namespace tandrel::testing
