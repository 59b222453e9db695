/*
 * Decrypts a sealed unit in the caller's buffer and decodes its message, first lifting one long
 * string out of the JSON so the decoder need not walk through it. The lifted string is a view into
 * that buffer, so it lasts only while the buffer is left alone.
 */
#include "downloaded_unit.h"

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::bench {

std::optional<CutString> cutLongString(std::string_view text, std::string_view head, std::string_view nextKey) {
  if (text.substr(0, head.size()) != head) return std::nullopt;
  // With head `{"a":"` and next key `b`, the text `{"a":"XYZ","b":1}` splits into `XYZ` and
  // `{"a":"","b":1}`.
  const std::string next = "\",\"" + std::string(nextKey) + "\":";
  const auto close = text.rfind(next);
  if (close == std::string_view::npos || close < head.size()) return std::nullopt;
  return CutString{text.substr(head.size(), close - head.size()), std::string(head).append(text.substr(close))};
}

base::Expected<DownloadedUnit, std::string> openDownloadedUnit(std::span<std::uint8_t> body, base::ByteView key,
                                                               std::uint64_t sequence) {
  using Codec = protocol::CompanionSecureFrameCodec;
  auto frame = Codec::decryptInPlace(body, key, sequence);
  if (!frame) return base::unexpected(frame.error().errorDescription());
  if (frame->flags != Codec::kJsonMessageFlags) return base::unexpected(std::string("not a JSON frame"));
  const std::string_view text = base::asText(frame->plaintext);
  // Sorted keys put a file response's record first.
  auto cut = cutLongString(text, R"({"payload":{"payload":")", "requestID");
  // Without a cut the whole text is decoded and recordBase64 stays empty, which tells the caller
  // to use the message's own payload.
  auto message = protocol::CompanionSecureMessage::decode(cut ? std::string_view(cut->rest) : text);
  if (!message) return base::unexpected("undecodable message: " + message.error().message);
  return DownloadedUnit{std::move(*message), cut ? cut->contents : std::string_view()};
}

}  // namespace tandrel::bench
