/*
 * Turns test data into the JSON a device sends, passes it to the server and unpacks the answer
 * into an Outcome. An Item is the common thread: manifestJson lists it, prepareJson wraps the
 * manifest, and chunkJson later refers to the same Item by id and path. A transfer has to be
 * prepared before it takes chunks, and completing it needs checksumOf for the same manifest. The
 * wrappers work on the fixture's current transfers object and speak as kDeviceA unless told
 * otherwise.
 */
#pragma once

// A file server over a real transfers folder below a temporary directory,
// with the platform's name rules, driven through its JSON payloads as a
// device drives it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"
#include "files/companion_file_transfers.h"
#include "files/transfer_identifiers.h"
#include "platform/icu/canonical_composition.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/linuxfs/beneath_transfer_folder.h"
#include "support/test_environment.h"

namespace tandrel::testing {

inline constexpr const char* kDeviceA = "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA";
inline constexpr const char* kDeviceB = "BB:BB:BB:BB:BB:BB:BB:BB:BB:BB";

inline std::string sha256Hex(std::string_view data) {
  return files::hexDigest(base::crypto::sha256(base::asBytes(data)));
}

// The tests fill this by position, so the order of the fields matters. Each new Item draws a
// random id, while a copy keeps the id of its source; tests use copies to change one field of the
// same item.
struct Item {
  std::string path;
  std::string kind = "file";
  std::int64_t byteCount = 0;
  std::optional<std::string> sha256;
  base::Uuid id = base::Uuid::random();
};

// Size and digest both come from the content, so they agree with each other and with the chunks
// later cut from it.
inline Item fileItem(std::string path, std::string_view content) {
  return {std::move(path), "file", static_cast<std::int64_t>(content.size()), sha256Hex(content)};
}
// A size other than 0 or any digest would make the manifest invalid for a folder.
inline Item folderItem(std::string path) { return {std::move(path), "directory", 0, std::nullopt}; }

inline base::Json manifestJson(const base::Uuid& id, const std::string& direction, const std::vector<Item>& items,
                               std::int64_t chunkByteCount = 4'194'304) {
  base::Json list = base::Json::array();
  for (const auto& item : items) {
    base::Json entry{{"id", item.id.text()}, {"relativePath", item.path}, {"kind", item.kind},
                     {"byteCount", item.byteCount}};
    // Without a digest the key is left out altogether instead of being sent as null.
    if (item.sha256) entry["sha256"] = *item.sha256;
    list.push_back(entry);
  }
  return {{"transferID", id.text()}, {"direction", direction}, {"items", list}, {"chunkByteCount", chunkByteCount}};
}

inline base::Bytes payload(const base::Json& json) { return base::toBytes(json.dump()); }

// The wire format is one flat list of alternating ids and offsets: two pairs become [id1, 300,
// id2, 0].
inline base::Json prepareJson(const base::Json& manifest, const std::vector<std::pair<base::Uuid, std::int64_t>>& offsets = {}) {
  base::Json array = base::Json::array();
  for (const auto& [id, offset] : offsets) {
    array.push_back(id.text());
    array.push_back(offset);
  }
  return {{"manifest", manifest}, {"requestedOffsets", array}};
}

// By default the digest and the path are the right ones for the data and the item. A test
// overrides one of them to send a chunk that is wrong in just that respect.
inline base::Json chunkJson(const base::Uuid& transfer, const Item& item, std::int64_t offset, std::string_view data,
                            std::optional<std::string> digest = std::nullopt, std::optional<std::string> path = std::nullopt) {
  return {{"transferID", transfer.text()},
          {"itemID", item.id.text()},
          {"relativePath", path.value_or(item.path)},
          {"offset", offset},
          {"data", base::base64Encode(base::asBytes(data))},
          {"sha256", digest.value_or(sha256Hex(data))}};
}

// Reply JSON or the error text.
struct Outcome {
  std::optional<base::Json> reply;
  // Empty when there is a reply, so tests can compare it with "" to expect success.
  std::string error;
  bool ok() const { return reply.has_value(); }
};

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { transfers = makeTransfers(); }

  std::filesystem::path root() const { return temp.path() / "data" / "Tandrel Transfers"; }
  std::filesystem::path shared() const { return root() / "Shared"; }
  std::filesystem::path incoming() const { return root() / "Incoming"; }

  // A new instance knows no registered transfers, only what is on disk. Assigning it to transfers
  // therefore plays a restart, and another root can be given in place of the usual one.
  std::unique_ptr<files::CompanionFileTransfers> makeTransfers(std::optional<std::filesystem::path> at = std::nullopt) {
    return std::make_unique<files::CompanionFileTransfers>(
        at.value_or(root()), platform::openBeneathTransferFolder,
        files::FileNameRules{platform::canonicalComposition, platform::localizedStandardLess});
  }

  static Outcome outcome(const files::CompanionFileTransfers::Result<base::Bytes>& result) {
    if (!result) return {std::nullopt, result.error().description};
    auto json = base::parseJson(base::asText(*result));
    // A reply that is not JSON fails the test and leaves an Outcome with neither reply nor error,
    // for which ok() is false.
    EXPECT_TRUE(json.hasValue());
    return {json ? std::optional<base::Json>(*json) : std::nullopt, {}};
  }

  Outcome prepare(const base::Json& request, const std::string& device = kDeviceA) {
    return outcome(transfers->prepare(device, payload(request)));
  }
  Outcome send(const base::Json& chunk, const std::string& device = kDeviceA) {
    return outcome(transfers->sendChunk(device, payload(chunk)));
  }
  Outcome receive(const base::Json& request, const std::string& device = kDeviceA) {
    return outcome(transfers->receiveChunk(device, payload(request)));
  }
  Outcome complete(const base::Uuid& id, const std::string& checksum, const std::string& device = kDeviceA) {
    return outcome(transfers->complete(device, payload({{"transferID", id.text()}, {"manifestSHA256", checksum}})));
  }
  Outcome suspend(const base::Uuid& id, bool suspended, const std::string& device = kDeviceA) {
    return outcome(transfers->suspend(device, payload({{"transferID", id.text()}, {"suspended", suspended}})));
  }
  Outcome cancel(const base::Uuid& id, const std::string& device = kDeviceA) {
    return outcome(transfers->cancel(device, payload({{"transferID", id.text()}})));
  }

  // The checksum as the device computes it from its own manifest.
  static std::string checksumOf(const base::Json& manifest) {
    // The manifest is decoded into the server's own wire type first, so differences in spelling
    // that decoding evens out, such as the case of ids, do not reach the checksum.
    auto decoded = base::readJson<files::WireManifest>(manifest);
    EXPECT_TRUE(decoded.hasValue());
    return files::manifestSHA256(*decoded);
  }

  // Creates missing parent folders and replaces existing content. Binary mode keeps the bytes as
  // given.
  void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // For tests that put files in place before the server has been asked for anything.
  void ensureFolders() {
    std::filesystem::create_directories(shared());
    std::filesystem::create_directories(incoming());
  }

  // Declared before transfers, so the folder is removed only after the server working in it is
  // gone.
  TempDir temp;
  std::unique_ptr<files::CompanionFileTransfers> transfers;
};

}  // namespace tandrel::testing
