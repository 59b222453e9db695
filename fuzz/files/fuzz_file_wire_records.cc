// The records inside a file command's payload, as the file server reads
// them. Input: the operation's name on the first line (or "receipt" and
// "plan" for the companion's replies), then the JSON payload.
//
// Checked: a chunk read by the fast path reads the same through the
// general parser (every "t starting a string is written as "\u0074 instead,
// which the fast path leaves to the general one); what reads is written
// again and reads back equal; a manifest's canonical form is JSON that
// reads back to the same manifest, byte for byte the form the target writes
// itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../protocol/json_mutator.h"
#include "base/json.h"
#include "files/transfer_wire_records.h"
#include "independent_manifest_writer.h"

namespace {

using namespace tandrel::files;
using tandrel::base::ByteView;

void check(bool condition) {
  if (!condition) std::abort();
}

ByteView bytes(std::string_view text) { return tandrel::base::asBytes(text); }

bool sameChunk(const WireChunk& a, const WireChunk& b) {
  return a.transferID == b.transferID && a.itemID == b.itemID && a.relativePath == b.relativePath &&
         a.offset == b.offset && a.data == b.data && a.sha256 == b.sha256;
}

std::string withoutFastPath(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '"' && i + 1 < json.size() && json[i + 1] == 't') {
      out += "\"\\u0074";
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

void chunk(std::string_view json) {
  auto decoded = decodeWireRequest<WireChunk>(bytes(json));
  std::string general = withoutFastPath(json);
  if (general != json) {
    auto again = decodeWireRequest<WireChunk>(bytes(general));
    check(decoded.hasValue() == again.hasValue());
    if (decoded) check(sameChunk(*decoded, *again));
  }
  if (!decoded) return;
  auto written = encodeWireReply(*decoded);
  auto reread = decodeWireRequest<WireChunk>(written);
  check(reread.hasValue() && sameChunk(*decoded, *reread));
}

void manifestForms(const WireManifest& manifest) {
  auto canonical = tandrel::base::parseJson(canonicalManifestJson(manifest));
  check(canonical.hasValue());
  check(tandrel::base::JsonCodec<WireManifest>::read(*canonical) == manifest);
  check(canonicalManifestJson(manifest) == tandrel::fuzz::independentCanonicalJson(manifest));
  check(manifestSHA256(manifest).size() == 64);
}

void prepare(std::string_view json) {
  auto decoded = decodeWireRequest<WirePrepareRequest>(bytes(json));
  if (!decoded) return;
  manifestForms(decoded->manifest);
  auto reread = decodeWireRequest<WirePrepareRequest>(encodeWireRequest(*decoded));
  check(reread.hasValue() && reread->manifest == decoded->manifest &&
        reread->requestedOffsets == decoded->requestedOffsets);
}

void receipt(std::string_view json) {
  auto decoded = decodeWireRequest<WireChunkReceipt>(bytes(json));
  if (!decoded) return;
  auto reread = decodeWireRequest<WireChunkReceipt>(encodeWireReply(*decoded));
  check(reread.hasValue() && reread->transferID == decoded->transferID && reread->itemID == decoded->itemID &&
        reread->acceptedNextOffset == decoded->acceptedNextOffset && reread->sha256 == decoded->sha256);
}

void plan(std::string_view json) {
  auto decoded = decodeWireRequest<WireRemotePlan>(bytes(json));
  if (!decoded) return;
  auto reread = decodeWireRequest<WireRemotePlan>(encodeRemotePlan(*decoded));
  check(reread.hasValue() && reread->acceptedOffsets == decoded->acceptedOffsets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto end = input.find('\n');
  if (end == std::string_view::npos) return 0;
  std::string_view operation = input.substr(0, end);
  std::string_view json = input.substr(end + 1);
  if (operation == "prepare") {
    prepare(json);
  } else if (operation == "sendChunk") {
    chunk(json);
  } else if (operation == "receiveChunk") {
    (void)decodeWireRequest<WireChunkRequest>(bytes(json));
  } else if (operation == "complete") {
    (void)decodeWireRequest<WireCompletionRequest>(bytes(json));
  } else if (operation == "suspend") {
    (void)decodeWireRequest<WireSuspension>(bytes(json));
  } else if (operation == "cancel") {
    (void)decodeWireRequest<WireCancellation>(bytes(json));
  } else if (operation == "receipt") {
    receipt(json);
  } else if (operation == "plan") {
    plan(json);
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Every other mutation changes one value of the JSON after the first line.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                                unsigned int seed) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto end = input.find('\n');
  if (seed % 2 == 0 && end != std::string_view::npos) {
    if (auto json = tandrel::fuzz::JsonMutator::instance().mutate(input.substr(end + 1), seed / 2)) {
      std::string out = std::string(input.substr(0, end + 1)) + *json;
      if (out.size() <= maxSize) {
        std::memcpy(data, out.data(), out.size());
        return out.size();
      }
    }
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
