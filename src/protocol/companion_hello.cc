/*
 * Builds, frames and parses the hello. Writing bypasses the generic record codec: encode adds the
 * fields one at a time to a text builder so that the declared key order survives, then escapes
 * slashes, and encodedFrame puts the length in front of that text. Reading goes from decode
 * through the JsonCodec at the end, which looks keys up by name. Encoding failures travel as an
 * exception inside encode and leave it as an error value.
 */
#include "protocol/companion_hello.h"

#include <utility>

#include "base/big_endian.h"
#include "base/json_slash_escaping.h"

namespace tandrel::protocol {
namespace {

// Builds a compact object with keys in the order they are added. Values are
// dumped one by one, so their own keys (none in the hello) would be sorted.
class OrderedObjectText {
 public:
  // The first call writes the opening brace and later calls a comma, so version 2 and then
  // machineName "A" give {"version":2,"machineName":"A" until take closes it. At least one add
  // must come before take.
  template <class T>
  void add(std::string_view key, const T& value) {
    text_ += text_.empty() ? "{" : ",";
    text_ += check(base::dumpJson(std::string(key)));
    text_ += ':';
    text_ += check(base::dumpJson(base::JsonCodec<T>::write(value)));
  }
  template <class T>
  void addOptional(std::string_view key, const std::optional<T>& value) {
    if (value) add(key, *value);
  }
  std::string take() && { return std::move(text_) + "}"; }

 private:
  // Turns a failed dump into an exception so that add calls can be chained without checks; encode
  // catches it and drops the partial text.
  static std::string check(base::Expected<std::string, base::JsonError> text) {
    if (!text) throw base::JsonEncodeError(text.error().message);
    return std::move(*text);
  }
  std::string text_;
};

}  // namespace

CompanionHello::CompanionHello(std::string machineName, std::string identityFingerprint,
                               const std::vector<CompanionCapability>& allCapabilities, bool vncFallbackAvailable,
                               std::optional<std::string> hardwareModel)
    : machineName(std::move(machineName)),
      identityFingerprint(std::move(identityFingerprint)),
      capabilities(baseCapabilities(allCapabilities)),
      vncFallbackAvailable(vncFallbackAvailable),
      hardwareModel(std::move(hardwareModel)) {
  // In this body machineName and the other moved parameters hide the members and are already moved
  // from; allCapabilities is a const reference and still intact. An empty list leaves the member
  // absent, so encode omits the key instead of writing [].
  auto extensions = extensionCapabilityNames(allCapabilities);
  if (!extensions.empty()) capabilityExtensions = std::move(extensions);
}

base::Expected<std::string, base::JsonError> CompanionHello::encode() const {
  try {
    OrderedObjectText object;
    object.add("version", version);
    object.add("machineName", machineName);
    object.add("identityFingerprint", identityFingerprint);
    object.add("capabilities", capabilities);
    object.addOptional("capabilityExtensions", capabilityExtensions);
    object.add("vncFallbackAvailable", vncFallbackAvailable);
    object.add("vncFallbackNotice", vncFallbackNotice);
    object.addOptional("hardwareModel", hardwareModel);
    // In JSON text a slash can occur only inside a string, so escaping the finished text cannot
    // disturb its structure.
    return base::escapeSlashes(std::move(object).take());
  } catch (const base::JsonEncodeError& error) {
    return base::unexpected(base::JsonError{error.what()});
  }
}

base::Expected<CompanionHello, base::JsonError> CompanionHello::decode(std::string_view json) {
  return base::decodeJson<CompanionHello>(json);
}

base::Expected<base::Bytes, CompanionProtocolError> CompanionHello::encodedFrame() const {
  auto json = encode();
  if (!json) return base::unexpected(CompanionProtocolError::encodingFailed(json.error().message));
  return hello_detail::frame(*json, kMaximumJsonLength);
}

namespace hello_detail {

// The prefix counts only the JSON: 300 bytes give 00 00 01 2C and a unit of 304 bytes.
// maximumLength must not exceed 0xFFFFFFFF, or the cast below could drop high bits.
base::Expected<base::Bytes, CompanionProtocolError> frame(std::string_view json, std::uint64_t maximumLength) {
  if (json.size() > maximumLength) return base::unexpected(CompanionProtocolError::frameTooLarge());
  base::Bytes unit(4 + json.size());
  base::storeBigEndian(static_cast<std::uint32_t>(json.size()), unit.data());
  std::copy(json.begin(), json.end(), unit.begin() + 4);
  return unit;
}

}  // namespace hello_detail

}  // namespace tandrel::protocol

namespace tandrel::base {

// version is stored as received and not compared with kVersion, and the notice replaces the
// default text.
protocol::CompanionHello JsonCodec<protocol::CompanionHello>::read(const Json& value) {
  ObjectReader reader(value, "a hello object");
  protocol::CompanionHello hello;
  hello.version = reader.required<std::int64_t>("version");
  hello.machineName = reader.required<std::string>("machineName");
  hello.identityFingerprint = reader.required<std::string>("identityFingerprint");
  hello.capabilities = reader.required<std::vector<protocol::CompanionCapability>>("capabilities");
  hello.capabilityExtensions = reader.optional<std::vector<std::string>>("capabilityExtensions");
  hello.vncFallbackAvailable = reader.required<bool>("vncFallbackAvailable");
  hello.vncFallbackNotice = reader.required<std::string>("vncFallbackNotice");
  hello.hardwareModel = reader.optional<std::string>("hardwareModel");
  return hello;
}

}  // namespace tandrel::base
