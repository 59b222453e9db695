#include "protocol/companion_file_browsing_messages.h"

namespace tandrel::base {

using protocol::CompanionFileBrowseRequest;
using protocol::CompanionFileListing;
using protocol::CompanionFileManifestRequest;
using protocol::CompanionFileManifestResponse;
using protocol::CompanionRemoteFileEntry;
using protocol::CompanionRemoteFileKind;
using protocol::CompanionRemoteManifestItem;
using protocol::CompanionRequestID;

CompanionFileBrowseRequest JsonCodec<CompanionFileBrowseRequest>::read(const Json& value) {
  ObjectReader reader(value, "a file browse request object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .relativePath = reader.optional<std::string>("relativePath"),
  };
}

Json JsonCodec<CompanionFileBrowseRequest>::write(const CompanionFileBrowseRequest& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("relativePath", value.relativePath)
      .take();
}

CompanionRemoteFileEntry JsonCodec<CompanionRemoteFileEntry>::read(const Json& value) {
  ObjectReader reader(value, "a remote file entry object");
  return {
      .id = reader.required<Uuid>("id"),
      .relativePath = reader.required<std::string>("relativePath"),
      .name = reader.required<std::string>("name"),
      .kind = reader.required<CompanionRemoteFileKind>("kind"),
      .byteCount = reader.required<std::int64_t>("byteCount"),
      .modifiedAt = reader.optional<Date>("modifiedAt"),
  };
}

Json JsonCodec<CompanionRemoteFileEntry>::write(const CompanionRemoteFileEntry& value) {
  return ObjectWriter()
      .set("id", value.id)
      .set("relativePath", value.relativePath)
      .set("name", value.name)
      .set("kind", value.kind)
      .set("byteCount", value.byteCount)
      .setOptional("modifiedAt", value.modifiedAt)
      .take();
}

CompanionFileListing JsonCodec<CompanionFileListing>::read(const Json& value) {
  ObjectReader reader(value, "a file listing object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .relativePath = reader.optional<std::string>("relativePath"),
      .entries = reader.required<std::vector<CompanionRemoteFileEntry>>("entries"),
      .errorMessage = reader.optional<std::string>("errorMessage"),
  };
}

Json JsonCodec<CompanionFileListing>::write(const CompanionFileListing& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("relativePath", value.relativePath)
      .set("entries", value.entries)
      .setOptional("errorMessage", value.errorMessage)
      .take();
}

CompanionFileManifestRequest JsonCodec<CompanionFileManifestRequest>::read(const Json& value) {
  ObjectReader reader(value, "a file manifest request object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .relativePaths = reader.required<std::vector<std::string>>("relativePaths"),
      .chunkByteCount = reader.required<std::int64_t>("chunkByteCount"),
  };
}

Json JsonCodec<CompanionFileManifestRequest>::write(const CompanionFileManifestRequest& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("relativePaths", value.relativePaths)
      .set("chunkByteCount", value.chunkByteCount)
      .take();
}

CompanionRemoteManifestItem JsonCodec<CompanionRemoteManifestItem>::read(const Json& value) {
  ObjectReader reader(value, "a remote manifest item object");
  return {
      .id = reader.required<Uuid>("id"),
      .relativePath = reader.required<std::string>("relativePath"),
      .kind = reader.required<CompanionRemoteFileKind>("kind"),
      .byteCount = reader.required<std::int64_t>("byteCount"),
      .sha256 = reader.optional<std::string>("sha256"),
  };
}

Json JsonCodec<CompanionRemoteManifestItem>::write(const CompanionRemoteManifestItem& value) {
  return ObjectWriter()
      .set("id", value.id)
      .set("relativePath", value.relativePath)
      .set("kind", value.kind)
      .set("byteCount", value.byteCount)
      .setOptional("sha256", value.sha256)
      .take();
}

CompanionFileManifestResponse JsonCodec<CompanionFileManifestResponse>::read(const Json& value) {
  ObjectReader reader(value, "a file manifest response object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .transferID = reader.optional<Uuid>("transferID"),
      .items = reader.required<std::vector<CompanionRemoteManifestItem>>("items"),
      .chunkByteCount = reader.required<std::int64_t>("chunkByteCount"),
      .errorMessage = reader.optional<std::string>("errorMessage"),
  };
}

Json JsonCodec<CompanionFileManifestResponse>::write(const CompanionFileManifestResponse& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("transferID", value.transferID)
      .set("items", value.items)
      .set("chunkByteCount", value.chunkByteCount)
      .setOptional("errorMessage", value.errorMessage)
      .take();
}

}  // namespace tandrel::base
