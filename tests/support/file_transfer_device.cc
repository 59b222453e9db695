/*
 * Plays the device in uploads and downloads, turning wire records into secure messages on the
 * client's connection and reading the answers back from it. An upload runs uploadManifest,
 * prepare, sendFile for each file from its accepted offset, then complete, all with the same
 * manifest. Both chunk loops keep a window of commands outstanding and take one response per step.
 * Responses are read in arrival order from a single stream, so a call that expects its own answer
 * needs the earlier ones to have been read first.
 */
#include "support/file_transfer_device.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>

#include "base/crypto.h"
#include "files/transfer_identifiers.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionFileOperation;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// Limits the wait for one message, not for a whole reply: each ping or skipped message starts a
// new wait.
constexpr std::chrono::milliseconds kReplyLimit{60'000};

template <class T>
base::Expected<T, std::string> failure(std::string text) {
  return base::unexpected(std::move(text));
}

std::string fileDigest(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  base::crypto::Sha256 digest;
  std::vector<char> block(1 << 20);
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto count = file.gcount();
    if (count <= 0) break;
    digest.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(count)));
  }
  const auto value = digest.finish();
  return files::hexDigest(value);
}

}  // namespace

// The random request id is what ties a response to this command; it is returned so that the caller
// can compare it, as command does.
base::Expected<base::Uuid, std::string> FileTransferDevice::sendCommandBytes(CompanionFileOperation operation,
                                                                             base::Bytes payload) {
  protocol::CompanionFileCommand command;
  command.requestID = protocol::CompanionRequestID{base::Uuid::random()};
  command.operation = operation;
  command.payload = std::move(payload);
  if (!client_.sendSecure(CompanionSecureMessage::make<Kind::fileCommand>(command))) {
    return failure<base::Uuid>("send failed");
  }
  return command.requestID.rawValue;
}

base::Expected<base::Uuid, std::string> FileTransferDevice::sendCommand(CompanionFileOperation operation,
                                                                        const base::Json& request) {
  return sendCommandBytes(operation, base::toBytes(request.dump()));
}

// Messages that are neither pings nor file responses are dropped. A response carrying an error
// text still counts as success here, and its request id is not checked; both are left to the
// caller.
base::Expected<protocol::CompanionFileResponse, std::string> FileTransferDevice::nextResponse() {
  for (;;) {
    auto message = client_.readSecure(kReplyLimit);
    if (!message) return failure<protocol::CompanionFileResponse>(message.error());
    if (const auto* ping = message->payloadOf<Kind::ping>()) {
      client_.sendSecure(CompanionSecureMessage::pong(*ping));
      continue;
    }
    if (const auto* response = message->payloadOf<Kind::fileResponse>()) return *response;
  }
}

base::Expected<base::Json, std::string> FileTransferDevice::command(CompanionFileOperation operation,
                                                                    const base::Json& request) {
  auto id = sendCommand(operation, request);
  if (!id) return failure<base::Json>(id.error());
  auto response = nextResponse();
  if (!response) return failure<base::Json>(response.error());
  // Fails if a response to an earlier sendCommand is still unread, since that one arrives first.
  // Use command with nothing in flight.
  if (response->requestID.rawValue != *id) return failure<base::Json>("response for another request");
  if (response->errorMessage) return failure<base::Json>(*response->errorMessage);
  auto json = base::parseJson(base::asText(response->payload.value_or(base::Bytes{})));
  if (!json) return failure<base::Json>("reply is not JSON");
  return *json;
}

// Transfer and item ids are random, so two calls on the same tree give different manifests. Build
// one and pass it to every step of the transfer.
files::WireManifest FileTransferDevice::uploadManifest(const std::filesystem::path& tree, std::int64_t chunkByteCount) {
  files::WireManifest manifest;
  manifest.transferID = base::Uuid::random();
  manifest.direction = "upload";
  manifest.chunkByteCount = chunkByteCount;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) paths.push_back(entry.path());
  // Directory iteration has no fixed order. Sorting makes the item order repeatable and puts a
  // folder before what it contains, as a path compares less than any longer path that starts with
  // it.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    files::WireItem item;
    item.id = base::Uuid::random();
    item.relativePath = std::filesystem::relative(path, tree).generic_string();
    if (std::filesystem::is_directory(path)) {
      item.kind = "directory";
    } else {
      item.kind = "file";
      item.byteCount = static_cast<std::int64_t>(std::filesystem::file_size(path));
      item.sha256 = fileDigest(path);
    }
    manifest.items.push_back(std::move(item));
  }
  return manifest;
}

base::Expected<files::WireOffsets, std::string> FileTransferDevice::prepare(const files::WireManifest& manifest,
                                                                            const files::WireOffsets& requested) {
  auto bytes = files::encodeWireRequest(files::WirePrepareRequest{manifest, requested});
  auto id = sendCommandBytes(CompanionFileOperation::prepare, std::move(bytes));
  if (!id) return failure<files::WireOffsets>(id.error());
  auto response = nextResponse();
  if (!response) return failure<files::WireOffsets>(response.error());
  // The error text is looked at before the payload is decoded, so a refusal reaches the caller in
  // the companion's words and not as a decoding error.
  if (response->errorMessage) return failure<files::WireOffsets>(*response->errorMessage);
  auto plan = files::decodeWireRequest<files::WireRemotePlan>(*response->payload);
  if (!plan) return failure<files::WireOffsets>(plan.error());
  return plan->acceptedOffsets;
}

// Keeps two positions: next is what has been sent, accepted is what the companion has confirmed.
// With 10 bytes, chunks of 4 and a window of 2, it sends offsets 0 and 4, reads the receipt for 4,
// sends the last 2 bytes at 8, then reads 8 and 10. The window must be at least 1; with 0 nothing
// is sent and the loop waits for a receipt regardless.
base::Expected<std::int64_t, std::string> FileTransferDevice::sendFile(const files::WireManifest& manifest,
                                                                       const files::WireItem& item,
                                                                       const std::filesystem::path& source,
                                                                       std::int64_t offset, std::size_t window,
                                                                       std::optional<std::int64_t> stopAfter) {
  std::ifstream file(source, std::ios::binary);
  // stopAfter counts from offset, not from the start of the file: offset 4 and stopAfter 5 in a
  // 10-byte item end at 9. An item already at its end sends nothing and returns offset.
  const std::int64_t end = stopAfter ? std::min(item.byteCount, offset + *stopAfter) : item.byteCount;
  std::int64_t next = offset;
  std::int64_t accepted = offset;
  std::size_t inFlight = 0;
  while (accepted < end) {
    while (inFlight < window && next < end) {
      files::WireChunk chunk;
      chunk.transferID = manifest.transferID;
      chunk.itemID = item.id;
      chunk.relativePath = item.relativePath;
      chunk.offset = next;
      // The last chunk is cut to what is left before end, so a stop inside a chunk sends a short
      // one.
      chunk.data.resize(static_cast<std::size_t>(std::min(manifest.chunkByteCount, end - next)));
      file.seekg(next);
      file.read(reinterpret_cast<char*>(chunk.data.data()), static_cast<std::streamsize>(chunk.data.size()));
      chunk.sha256 = files::hexDigest(base::crypto::sha256(chunk.data));
      auto sent = sendCommandBytes(CompanionFileOperation::sendChunk, files::encodeWireReply(chunk));
      if (!sent) return failure<std::int64_t>(sent.error());
      next += static_cast<std::int64_t>(chunk.data.size());
      inFlight += 1;
    }
    auto response = nextResponse();
    if (!response) return failure<std::int64_t>(response.error());
    inFlight -= 1;
    if (response->errorMessage) return failure<std::int64_t>(*response->errorMessage);
    auto receipt = files::decodeWireRequest<files::WireChunkReceipt>(*response->payload);
    if (!receipt) return failure<std::int64_t>(receipt.error());
    // The position comes from the receipt, not from the bytes sent, so the loop ends only when the
    // companion confirms reaching end.
    accepted = receipt->acceptedNextOffset;
  }
  return accepted;
}

// Mirrors sendFile with requests in place of chunks. An empty item makes no request and still
// leaves an empty file at target. On an error the target keeps the chunks written so far.
base::Expected<void, std::string> FileTransferDevice::receiveFile(const files::WireManifest& manifest,
                                                                  const files::WireItem& item,
                                                                  const std::filesystem::path& target,
                                                                  std::size_t window) {
  std::filesystem::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  std::int64_t next = 0;
  std::int64_t received = 0;
  std::size_t inFlight = 0;
  while (received < item.byteCount) {
    while (inFlight < window && next < item.byteCount) {
      base::Json request{{"transferID", manifest.transferID.text()}, {"itemID", item.id.text()},
                         {"relativePath", item.relativePath}, {"offset", next},
                         {"maximumByteCount", manifest.chunkByteCount}};
      auto sent = sendCommand(CompanionFileOperation::receiveChunk, request);
      if (!sent) return failure<void>(sent.error());
      // Steps by the full chunk size even at the end: 10 bytes in chunks of 4 are requested at 0,
      // 4 and 8, and next stops at 12. The last request asks for 4 bytes where 2 remain.
      next += manifest.chunkByteCount;
      inFlight += 1;
    }
    auto response = nextResponse();
    if (!response) return failure<void>(response.error());
    inFlight -= 1;
    if (response->errorMessage) return failure<void>(*response->errorMessage);
    auto chunk = files::decodeWireRequest<files::WireChunk>(*response->payload);
    if (!chunk) return failure<void>(chunk.error());
    if (files::hexDigest(base::crypto::sha256(chunk->data)) != chunk->sha256) return failure<void>("chunk digest");
    // Chunks are appended without seeking, so each must start where the previous one ended. A
    // chunk shorter than asked for in mid-file also fails here: 3 bytes at 0 leave received at 3
    // while the next chunk starts at 4.
    if (chunk->offset != received) return failure<void>("chunk out of order");
    file.write(reinterpret_cast<const char*>(chunk->data.data()), static_cast<std::streamsize>(chunk->data.size()));
    received += static_cast<std::int64_t>(chunk->data.size());
  }
  return {};
}

// The digest covers the manifest itself, ids included, so it has to be the one given to prepare
// and not a rebuilt one.
base::Expected<void, std::string> FileTransferDevice::complete(const files::WireManifest& manifest) {
  auto reply = command(CompanionFileOperation::complete,
                       {{"transferID", manifest.transferID.text()}, {"manifestSHA256", files::manifestSHA256(manifest)}});
  if (!reply) return failure<void>(reply.error());
  return {};
}

base::Expected<protocol::CompanionFileManifestResponse, std::string> FileTransferDevice::requestManifest(
    std::vector<std::string> relativePaths, std::int64_t chunkByteCount) {
  protocol::CompanionFileManifestRequest request{{base::Uuid::random()}, std::move(relativePaths), chunkByteCount};
  if (!client_.sendSecure(CompanionSecureMessage::make<Kind::fileManifestRequest>(request))) {
    return failure<protocol::CompanionFileManifestResponse>("send failed");
  }
  // Has its own loop because the answer is a fileManifest message, which nextResponse would drop.
  // This loop drops file responses in turn, so call it with no commands in flight.
  for (;;) {
    auto message = client_.readSecure(kReplyLimit);
    if (!message) return failure<protocol::CompanionFileManifestResponse>(message.error());
    if (const auto* ping = message->payloadOf<Kind::ping>()) {
      client_.sendSecure(CompanionSecureMessage::pong(*ping));
      continue;
    }
    if (const auto* response = message->payloadOf<Kind::fileManifest>()) return *response;
  }
}

}  // namespace tandrel::testing
